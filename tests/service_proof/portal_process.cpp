// One portal process of the scale-out proof: the program's application built for APP_ENV "render", its
// sessions in the PostgreSQL database named by SESSION_DATABASE_URL, with a minimal sign-in round trip
// in place of the portal's pages (which need the cloud's owner records): POST /proof/login?user=<id>
// signs in, GET /proof/logout signs out, GET /proof/whoami names the signed-in user, and
// GET /proof/slow?ms=<n> changes the session only after a pause, for a kill in the middle of a request.
//
// usage: portal_process <port file>   (serves 127.0.0.1 on a free port, written to the file)
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "app/factory.h"
#include "platform/web/login.h"
#include "platform/web/server.h"
#include "support/testing_till.h"

namespace {

using namespace kov;

class ProofUser : public web::UserMixin {
 public:
  explicit ProofUser(std::string id) : id_(std::move(id)) {}
  std::string get_id() const override { return id_; }

 private:
  std::string id_;
};

web::Blueprint proof_blueprint() {
  web::Blueprint bp("proof", "/proof");
  bp.route(
      "/login", {"POST"},
      [](web::Request& req) {
        const std::string id = req.args().get("user").value_or("");
        const bool ok = !id.empty() && web::login_user(req, std::make_shared<ProofUser>(id));
        return web::jsonify({{"signed_in", ok}});
      },
      "login");
  bp.route(
      "/logout", {"GET"},
      [](web::Request& req) {
        web::logout_user(req);
        return web::jsonify({{"signed_in", false}});
      },
      "logout");
  bp.route(
      "/whoami", {"GET"},
      [](web::Request& req) {
        auto user = web::current_user(req);
        return web::jsonify(
            {{"user", user ? web::Json(user->get_id()) : web::Json()}, {"mark", req.session().get("mark")}});
      },
      "whoami");
  bp.route(
      "/slow", {"GET"},
      [](web::Request& req) {
        const int ms = std::atoi(req.args().get("ms").value_or("0").c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        req.session().set("mark", "slow");
        return web::jsonify({{"done", true}});
      },
      "slow");
  return bp;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: portal_process <port file>\n";
    return 2;
  }
  const char* dsn = std::getenv("SESSION_DATABASE_URL");
  if (!dsn || !*dsn) {
    std::cerr << "SESSION_DATABASE_URL is not set\n";
    return 2;
  }
  kov::testing::TestingTill till(false);
  till.facts.environment["APP_ENV"] = "render";
  // Every process of the service signs its cookies with the same key, as the deployment's setting does.
  till.facts.environment["SECRET_KEY"] =
      std::getenv("SECRET_KEY") ? std::getenv("SECRET_KEY") : "proof-secret";
  app::CreateAppOptions o = till.options();
  o.settings["TESTING"] = true;
  o.settings["SESSION_DATABASE_URL"] = dsn;
  o.settings["SECRET_KEY"] = till.facts.environment["SECRET_KEY"];
  o.services.guard = [](web::App&, const std::set<std::string>&) { return web::BeforeRequestHook(); };
  o.services.load_user = [](const std::string& id) -> std::shared_ptr<web::UserMixin> {
    return id.rfind("owner-", 0) == 0 ? std::make_shared<ProofUser>(id) : nullptr;
  };
  o.services.blueprints = [](const routes::network::LocalIp& ip) {
    auto blueprints = app::default_blueprints(ip);
    blueprints.push_back(proof_blueprint());
    return blueprints;
  };
  auto app = app::create_app(true, o);
  web::ServerOptions so;
  so.host = "127.0.0.1";
  so.port = 0;
  web::Server server(*app, so);
  const int port = server.start();
  { std::ofstream(std::string(argv[1]) + ".tmp") << port << "\n"; }
  std::rename((std::string(argv[1]) + ".tmp").c_str(), argv[1]);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int signal = 0;
  sigwait(&set, &signal);
  server.stop();
  return 0;
}
