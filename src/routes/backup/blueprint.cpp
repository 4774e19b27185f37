#include "routes/backup/blueprint.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <system_error>

#include "config/utils.h"
#include "decorators/signed_in_user.h"
#include "migrations/backup_manager.h"
#include "migrations/catalogue_version.h"
#include "models/money_totals.h"
#include "platform/logging/logging.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/login.h"
#include "platform/web/response.h"

namespace kov::routes::backup {
namespace fs = std::filesystem;
using web::Json;
using web::Request;
using web::Response;

namespace {

Response download_backup(Request& req);
Response backup_status(Request& req);
Response schedule_auto_backup(Request& req);
Response restore_backup(Request& req);
Response backup_page(Request& req);

web::Handler backup_required(web::Handler f);

}  // namespace

web::Blueprint bp() {
  web::Blueprint b("backup", "/backup");
  const auto guarded = [](web::Handler h) { return web::login_required(backup_required(std::move(h))); };
  b.route("/", {"GET"}, guarded(backup_page), "backup_page");
  b.route("/admin/backup/download", {"GET"}, guarded(download_backup), "download_backup");
  b.route("/admin/backup/status", {"GET"}, guarded(backup_status), "backup_status");
  b.route("/admin/backup/auto-schedule", {"POST"}, guarded(schedule_auto_backup), "schedule_auto_backup");
  b.route("backup/restore", {"POST"}, guarded(restore_backup), "restore_backup");
  return b;
}

fs::path database_path(Request& req) {
  const std::string uri = req.app().settings().get_string("SQLALCHEMY_DATABASE_URI");
  constexpr std::string_view prefix = "sqlite:///";
  if (uri.rfind(prefix, 0) == 0 && uri.size() > prefix.size()) return uri.substr(prefix.size());
  return config::get_db_path();
}

namespace {

double megabytes(std::uintmax_t bytes) {
  return std::round(static_cast<double>(bytes) / 1048576.0 * 100.0) / 100.0;
}

std::string local_text(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

}  // namespace

Json backup_status_object(const fs::path& db_path) {
  std::error_code ec;
  const double size = fs::exists(db_path, ec) ? megabytes(fs::file_size(db_path)) : 0.0;
  Json backups = Json::array();
  const fs::path dir = db_path.parent_path() / "backups";
  if (fs::is_directory(dir, ec)) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".db")) names.push_back(name);
    }
    std::sort(names.rbegin(), names.rend());
    if (names.size() > 10) names.resize(10);
    const auto now = std::chrono::system_clock::now();
    for (const auto& name : names) {
      const fs::path file = dir / name;
      const auto written = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          std::chrono::file_clock::to_sys(fs::last_write_time(file)));
      const auto age = std::chrono::floor<std::chrono::days>(now - written).count();
      backups.push_back({{"filename", name},
                         {"size_mb", megabytes(fs::file_size(file))},
                         {"created", local_text(std::chrono::system_clock::to_time_t(written))},
                         {"age_days", static_cast<std::int64_t>(age)}});
    }
  }
  return {{"database_size_mb", size},
          {"backup_count", backups.size()},
          {"latest_backup", backups.empty() ? Json(nullptr) : backups[0]},
          {"backups", backups}};
}

namespace {

std::shared_ptr<spdlog::logger> app_log() { return logging::get_logger("app"); }

std::string username(Request& req) {
  auto user = decorators::current_user_record(req);
  return user ? user->username.value_or("") : std::string();
}

Response to_pos(Request& req) { return web::redirect(req.app().url_for("pos.pos_page")); }

web::Handler backup_required(web::Handler f) {
  return [f = std::move(f)](Request& req) -> Response {
    auto user = decorators::current_user_record(req);
    if (!user) {
      web::flash(req, "Please log in to access this feature.", "warning");
      return web::redirect(req.app().url_for("auth.login"));
    }
    if (user->role != "admin" && user->role != "owner") {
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
  const fs::path db = database_path(req);
  std::error_code ec;
  if (!fs::exists(db, ec)) {
    web::flash(req, "Database file not found.", "danger");
    return to_pos(req);
  }
  try {
    const std::string name = "kovrinda_backup_" + migrations::local_stamp() + ".db";
    const fs::path dir = db.parent_path() / "backups";
    fs::create_directories(dir);
    const fs::path copy = dir / name;
    migrations::copy_live_database(db.string(), copy.string(), migrations::database_key(db.string()));
    app_log()->info("Database backup created by {}: {}", username(req), name);
    Response answer = web::send_file(copy, "application/x-sqlite3", name);
    web::flash(req, "Database backup created: " + name, "success");
    return answer;
  } catch (const std::exception& e) {
    app_log()->error("Backup failed: {}", e.what());
    web::flash(req, std::string("Backup failed: ") + e.what(), "danger");
    return to_pos(req);
  }
}

Response backup_status(Request& req) {
  try {
    return web::jsonify(backup_status_object(database_path(req)));
  } catch (const std::exception& e) {
    app_log()->error("Backup status check failed: {}", e.what());
    if (req.header("X-Requested-With") == "XMLHttpRequest") return web::jsonify({{"error", e.what()}}, 500);
    web::flash(req, std::string("Failed to check backup status: ") + e.what(), "danger");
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
  if (upload->filename.empty()) {
    web::flash(req, "No file selected.", "danger");
    return to_pos(req);
  }
  if (!upload->filename.ends_with(".db")) {
    web::flash(req, "Invalid backup file. Must be a .db file.", "danger");
    return to_pos(req);
  }
  try {
    const fs::path db = database_path(req);
    const std::string key = migrations::database_key(db.string());
    const std::string safety = db.string() + ".before_restore_" + migrations::local_stamp();
    migrations::copy_live_database(db.string(), safety, key);
    app_log()->info("Safety backup created: {}", safety);

    const std::string temp = db.string() + ".temp_restore";
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out.write(upload->data.data(), static_cast<std::streamsize>(upload->data.size()));
      out.close();
      if (!out) throw std::runtime_error("the upload could not be saved");
    }
    if (auto refused = migrations::check_database_file(temp, key)) {
      std::error_code ec;
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(temp + suffix, ec);
      web::flash(req, "Invalid backup file: " + *refused, "danger");
      return to_pos(req);
    }
    // The checked copy goes into the live file through the engine, in one transaction, so that the
    // till's open connections read the restored database and no log of the old one is applied to it.
    migrations::restore_live_database(db.string(), temp, key);
    // A backup from before the sales' day totals, or with older ones, holds none that fit this till:
    // they are built now, before a money page reads them. The restore stands if this fails; the next
    // start tries again.
    try {
      orm::Session& session = decorators::request_session(req);
      // The request's own reads began before the restore; ending them lets it see the restored file.
      session.rollback();
      if (models::money_totals::install(session.connection()))
        app_log()->info("Sales' day totals rebuilt for the restored database");
    } catch (const std::exception& e) {
      app_log()->error("Sales' day totals not rebuilt after the restore: {}", e.what());
    }
    // The product lists' versions restart from the backup's numbers: without a new epoch a browser
    // holding a list tagged before the restore could be told that list is still current.
    try {
      migrations::ensure_catalogue_version(decorators::request_session(req).connection(), *app_log());
    } catch (const std::exception& e) {
      app_log()->error("Product list versions not renewed after the restore: {}", e.what());
    }
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(temp + suffix, ec);
    app_log()->info("Database restored by {} from {}", username(req), upload->filename);
    web::flash(
        req, "Database restored successfully! Safety backup saved as " + fs::path(safety).filename().string(),
        "success");
    return web::redirect(req.app().url_for("auth.logout"));
  } catch (const std::exception& e) {
    app_log()->error("Restore failed: {}", e.what());
    web::flash(req, std::string("Restore failed: ") + e.what(), "danger");
    return to_pos(req);
  }
}

}  // namespace
}  // namespace kov::routes::backup
