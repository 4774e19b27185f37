/*
 * Lets owners and admins see the backup status, download a copy of the database and restore one.
 * bp() puts the same two guards around each handler; the handlers find the live file through
 * database_path and leave the file work to services::backup. A refusal from that service becomes a
 * flash and a redirect to the till page, while a successful restore leads to the logout.
 */
#include "routes/backup/blueprint.h"

#include <system_error>

#include "config/utils.h"
#include "decorators/signed_in_user.h"
#include "platform/logging/logging.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/login.h"
#include "platform/web/response.h"
#include "routes/common/shown_text.h"
#include "services/backup/backup.h"

namespace kov::routes::backup {
namespace fs = std::filesystem;
using web::Json;
using web::Request;
using web::Response;

namespace {

// Declared ahead because bp() refers to the handlers before their definitions, which stand in the
// reopened unnamed namespace below.
Response download_backup(Request& req);
Response backup_status(Request& req);
Response schedule_auto_backup(Request& req);
Response restore_backup(Request& req);
Response backup_page(Request& req);

web::Handler backup_required(web::Handler f);

}  // namespace

web::Blueprint bp() {
  web::Blueprint b("backup", "/backup");
  // The login check is the outer wrapper, so it runs before the role check. A new route should be
  // registered through this too, or it is open to everyone.
  const auto guarded = [](web::Handler h) { return web::login_required(backup_required(std::move(h))); };
  b.route("/", {"GET"}, guarded(backup_page), "backup_page");
  b.route("/admin/backup/download", {"GET"}, guarded(download_backup), "download_backup");
  b.route("/admin/backup/status", {"GET"}, guarded(backup_status), "backup_status");
  // Refers to the endpoint by name, so it must match the name given to the route just above.
  b.answers_json("backup_status");
  b.route("/admin/backup/auto-schedule", {"POST"}, guarded(schedule_auto_backup), "schedule_auto_backup");
  b.route("backup/restore", {"POST"}, guarded(restore_backup), "restore_backup");
  return b;
}

// Falls back to the configured path when the setting is empty, has another scheme or holds nothing
// after the prefix.
fs::path database_path(Request& req) {
  const std::string uri = req.app().settings().get_string("SQLALCHEMY_DATABASE_URI");
  constexpr std::string_view prefix = "sqlite:///";
  if (uri.rfind(prefix, 0) == 0 && uri.size() > prefix.size()) return uri.substr(prefix.size());
  return config::get_db_path();
}

Json backup_status_object(const fs::path& db_path) { return services::backup::backup_status(db_path); }

namespace {

std::shared_ptr<spdlog::logger> app_log() { return logging::get_logger("app"); }

// For the log lines only; empty when there is no user or the user has no name.
std::string username(Request& req) {
  auto user = decorators::current_user_record(req);
  return user ? user->username.value_or("") : std::string();
}

Response to_pos(Request& req) { return web::redirect(req.app().url_for("pos.pos_page")); }

// Wraps a handler so that it runs only for an admin or an owner. The handler is moved into the
// closure, which therefore owns it after bp() has returned.
web::Handler backup_required(web::Handler f) {
  return [f = std::move(f)](Request& req) -> Response {
    auto user = decorators::current_user_record(req);
    // The user record must be present before its roles are read below.
    if (!user) {
      web::flash(req, "Please log in to access this feature.", "warning");
      return web::redirect(req.app().url_for("auth.login"));
    }
    if (!user->has_role(models::Role::admin) && !user->has_role(models::Role::owner)) {
      web::flash(req, "You do not have permission to perform database backups.", "danger");
      return to_pos(req);
    }
    return f(req);
  };
}

Response backup_page(Request& req) {
  return web::render("backup/backup.html", {{"status", backup_status_object(database_path(req))}});
}

Response download_backup(Request& req) {
  auto copy = services::backup::create_backup(database_path(req));
  if (!copy) {
    web::flash(req, copy.refusal().message, "danger");
    return to_pos(req);
  }
  app_log()->info("Database backup created by {}: {}", username(req), copy->name);
  // Built before the success message is queued, so an exception here leaves no message claiming
  // success. The answer is a file, so the message can only appear on a later page.
  Response answer = web::send_file(copy->path, "application/x-sqlite3", copy->name);
  web::flash(req, "Database backup created: " + copy->name, "success");
  return answer;
}

Response backup_status(Request& req) {
  try {
    return web::jsonify(backup_status_object(database_path(req)));
  } catch (const std::exception& e) {
    app_log()->error("Backup status check failed: {}", e.what());
    // Success is JSON for every caller, but a failure depends on who asks: a script that sends
    // this header gets JSON with status 500, anyone else a flash and a redirect. The log keeps the
    // exception's full text, while the user gets what shown_text makes of it.
    if (req.header("X-Requested-With") == "XMLHttpRequest")
      return web::jsonify({{"error", common::shown_text(e, "The backup status could not be read.")}}, 500);
    web::flash(req,
               std::string("Failed to check backup status: ") + common::shown_text(e, "the backup folder could not be read."),
               "danger");
    return to_pos(req);
  }
}

// Nothing stores or acts on a backup frequency, so the page says so instead of confirming one.
Response schedule_auto_backup(Request& req) {
  web::flash(req, "Automatic backups are not available in this version; download a backup instead.", "info");
  return to_pos(req);
}

Response restore_backup(Request& req) {
  const web::FileStorage* upload = req.file("backup_file");
  if (!upload) {
    web::flash(req, "No backup file provided.", "danger");
    return to_pos(req);
  }
  auto restored = services::backup::restore_backup(decorators::request_session(req), database_path(req),
                                                   upload->filename, upload->data);
  if (!restored) {
    web::flash(req, restored.refusal().message, "danger");
    return to_pos(req);
  }
  app_log()->info("Database restored by {} from {}", username(req), upload->filename);
  web::flash(req, "Database restored successfully! Safety backup saved as " + restored->safety_name,
             "success");
  // The database behind the current sign-in has just been replaced, so the user is sent to the
  // logout rather than back to the till.
  return web::redirect(req.app().url_for("auth.logout"));
}

}  // namespace
}  // namespace kov::routes::backup
