// What the till benchmarks share: an enrolled till (one store, one active device record) served by the
// real application, its users, signing in over HTTP, and the percentiles of a run of timings.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/data_model.h"
#include "app/factory.h"
#include "models/tenancy.h"
#include "platform/orm/orm.h"
#include "platform/web/app.h"
#include "platform/web/server.h"
#include "support/testing_till.h"

namespace kov::bench {

using BlueprintsFactory = std::function<std::vector<web::Blueprint>(const routes::network::LocalIp&)>;

// The default blueprints with a plain point-of-sale page, so a till that is signed in lands on a page
// that costs nothing to render.
inline std::vector<web::Blueprint> blueprints_with_plain_pos(const routes::network::LocalIp& ip) {
  auto blueprints = app::default_blueprints(ip);
  for (auto& bp : blueprints) {
    if (bp.name() == "pos") {
      bp.route(
          "/", {"GET"}, [](web::Request&) { return web::Response::text("pos"); }, "pos_page");
    }
  }
  return blueprints;
}

// A till in a temporary folder, enrolled in "Bench shop" as the active device "bench-till".
struct BenchTill {
  kov::testing::TestingTill till;
  std::unique_ptr<web::App> app;
  std::string store_uuid;
  std::string device_uuid;

  explicit BenchTill(BlueprintsFactory blueprints = blueprints_with_plain_pos) {
    kov::app::CreateAppOptions o = till.options();
    o.settings["TESTING"] = true;
    o.services.blueprints = std::move(blueprints);
    app = kov::app::create_app(true, o);
    orm::Session s = db().session();
    auto store = models::Store::create({{"name", "Bench shop"}});
    s.add(store);
    auto device = std::make_shared<models::DeviceRegistry>();
    device->stable_identifier = "bench-till";
    device->store_uuid = store->uuid;
    device->activation_status = "active";
    device->is_active = true;
    s.add(device);
    s.commit();
    store_uuid = store->uuid;
    device_uuid = device->uuid;
    app->settings().update({{"STORE_UUID", store_uuid}, {"DEVICE_UUID", device_uuid}});
  }

  orm::Database& db() { return *app->extension<orm::Database>(kov::app::DB_EXTENSION); }

  // Adds an active user and answers its uuid.
  std::string add_user(const std::string& username, const std::string& role, const std::string& password_hash,
                       std::optional<std::string> store = std::nullopt) {
    orm::Session s = db().session();
    auto user = std::make_shared<models::User>();
    user->username = username;
    user->role = role;
    user->password_hash = password_hash;
    user->active = true;
    user->store_uuid = std::move(store);
    s.add(user);
    s.commit();
    return user->uuid;
  }
};

// The "name=value" part of a Set-Cookie header.
inline std::string session_cookie(const std::string& set_cookie) {
  return set_cookie.substr(0, set_cookie.find(';'));
}

// The outcome of signing in through the login form: the session cookie ("name=value") when the till
// let the user in, else the status and body of its answer (-1 when there was none).
struct SignIn {
  std::optional<std::string> cookie;
  int status = -1;
  std::string body;
};

inline SignIn sign_in(httplib::Client& c, const std::string& username, const std::string& password) {
  SignIn out;
  auto signed_in = c.Post("/auth/login", "username=" + username + "&password=" + password,
                          "application/x-www-form-urlencoded");
  if (!signed_in) return out;
  out.status = signed_in->status;
  if (!signed_in->has_header("Set-Cookie")) {
    out.body = signed_in->body;
    return out;
  }
  out.cookie = session_cookie(signed_in->get_header_value("Set-Cookie"));
  return out;
}

// The till's own server on a free loopback port, running while the object lives.
struct Served {
  std::unique_ptr<web::Server> server;
  int port = 0;
};

inline Served serve(web::App& app) {
  web::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  Served out;
  out.server = std::make_unique<web::Server>(app, options);
  out.port = out.server->start();
  return out;
}

// The value at quantile `q` (0..1) of timings sorted in ascending order.
inline double percentile(const std::vector<double>& sorted, double q) {
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * sorted.size()))];
}

inline double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// One line of timings: their count, p50, p99 and maximum.
inline void report(const std::string& name, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%s: n=%zu p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", name.c_str(), ms.size(),
              percentile(ms, 0.5), percentile(ms, 0.99), ms.back());
}

// A page's p99 beside its anchor, measured in the same run, and the goal it is held to.
inline void against_anchor(const std::string& name, double page_p99, const std::string& anchor,
                           double anchor_p99, double goal_ms) {
  std::printf("GOAL %s: p99 %.1f ms = %.3f x anchor (%s, p99 %.1f ms); goal %.0f ms: %s\n", name.c_str(),
              page_p99, anchor_p99 > 0 ? page_p99 / anchor_p99 : 0.0, anchor.c_str(), anchor_p99, goal_ms,
              page_p99 <= goal_ms ? "met" : "NOT met");
}

// The times of `n` GETs of a page, in the order taken, and the size of the last answer.
struct Timings {
  std::vector<double> ms;
  std::size_t size = 0;
};

// Times `n` GETs of `path`; none, with the failure printed, once an answer is not `status`.
inline std::optional<Timings> time_gets(httplib::Client& c, const std::string& path,
                                        const httplib::Headers& headers, int n, int status = 200) {
  Timings t;
  for (int i = 0; i < n; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto r = c.Get(path, headers);
    t.ms.push_back(ms_since(start));
    if (!r || r->status != status) {
      std::printf("FAIL: %s answered %d\n", path.c_str(), r ? r->status : -1);
      return std::nullopt;
    }
    t.size = r->body.size();
  }
  return t;
}

// The times of `n` sign-ins through the form, in the order taken, each in a client of its own; none, with
// the failure printed, once the till does not let the user in.
inline std::optional<std::vector<double>> time_sign_ins(int port, const std::string& username,
                                                        const std::string& password, int n) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(600, 0);
    const auto start = std::chrono::steady_clock::now();
    const SignIn signed_in = sign_in(c, username, password);
    ms.push_back(ms_since(start));
    if (!signed_in.cookie) {
      std::printf("FAIL: sign-in answered %d\n", signed_in.status);
      return std::nullopt;
    }
  }
  return ms;
}

}  // namespace kov::bench
