#include "cloud_service/session_store.h"

#include <regex>

#include "config/logging_config.h"
#include "platform/pg/pg.h"
#include "platform/text/text.h"
#include "platform/web/login.h"
#include "platform/web/pg_session_store.h"
#include "platform/web/session_cookie.h"

namespace kov::cloud_service {
namespace {

const std::regex& asset_name() {
  static const std::regex re(
      "\\.(?:ico|css|js|mjs|json|webmanifest|txt|map|png|jpe?g|gif|svg|webp|bmp|woff2?|ttf|otf|eot|avif|mp4)"
      "$",
      std::regex::icase);
  return re;
}

std::string fill(std::string line, const std::string& endpoint) {
  const auto put = [&line](const std::string& field, const std::string& value) {
    const auto at = line.find(field);
    if (at != std::string::npos) line.replace(at, field.size(), value);
  };
  put("{endpoint}", endpoint);
  put("{sqlstate}", READ_ONLY_SQLSTATE);
  return line;
}

// The change that must not be lost silently: a session emptied (sign-out, reset) or one whose signed-in
// user is not the one it was loaded with.
bool sign_in_state_changed(web::Request& req) {
  const web::Session& s = req.session();
  const web::Json& loaded = s.loaded();
  if (s.empty() && !loaded.empty()) return true;
  const auto user_of = [](const web::Json& data) {
    auto it = data.find(web::kUserIdKey);
    return it == data.end() ? web::Json() : *it;
  };
  return user_of(loaded) != user_of(s.data());
}

// The error `e` was thrown while handling, when it carries one.
std::exception_ptr nested_error(const std::exception& e) {
  try {
    std::rethrow_if_nested(e);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace

bool is_asset_request(const web::Request* req) {
  if (!req) return false;
  const std::string& endpoint = req->endpoint();
  if (endpoint == "static") return true;
  if (!endpoint.empty()) return false;
  return std::regex_search(req->path(), asset_name());
}

bool read_only_error(const std::exception_ptr& error) {
  std::exception_ptr current = error;
  // A nested chain cannot loop, but its length is bounded all the same.
  for (int depth = 0; current && depth < 32; ++depth) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      // The driver's error says it by its SQL state; only an error that carries none is read for the
      // words PostgreSQL refuses such a write with.
      const auto* refused = dynamic_cast<const pg::PgError*>(&e);
      if (refused && !refused->sqlstate().empty()) {
        if (refused->sqlstate() == READ_ONLY_SQLSTATE) return true;
      } else if (text::lower(e.what()).find("read-only transaction") != std::string::npos) {
        return true;
      }
      current = nested_error(e);
    } catch (...) {
      return false;
    }
  }
  return false;
}

bool dispose_pool(web::App& app) {
  try {
    if (auto* store = dynamic_cast<web::PgSessionStore*>(&app.session_store())) {
      store->dispose_pool();
      return true;
    }
    if (auto pool = app.extension<pg::PgPool>(SESSION_POOL_EXTENSION)) {
      pool->dispose();
      return true;
    }
    return false;
  } catch (const std::exception& e) {
    config::get_logger("app")->error("session save: pool dispose failed: {}", e.what());
    return false;
  }
}

void wrap_session_interface(web::App& app) {
  if (app.has_session_save_guard()) return;
  app.set_session_save_guard(
      [](web::Request& req, web::Response& resp, const std::function<void()>& base_save) {
        if (is_asset_request(&req)) return;
        try {
          base_save();
          return;
        } catch (...) {
          if (!read_only_error(std::current_exception())) throw;
        }
        web::App& app = req.app();
        dispose_pool(app);
        const std::string endpoint = req.endpoint().empty() ? "None" : req.endpoint();
        try {
          base_save();
        } catch (...) {
          config::get_logger("app")->error(fill(REFUSED_LINE, endpoint));
          if (sign_in_state_changed(req)) resp.delete_cookie(std::string(web::kSessionCookieName));
          return;
        }
        config::get_logger("app")->warn(fill(RECOVERED_LINE, endpoint));
      });
}

}  // namespace kov::cloud_service
