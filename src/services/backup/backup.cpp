#include "services/backup/backup.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <system_error>
#include <vector>

#include "migrations/backup_manager.h"
#include "migrations/catalogue_version.h"
#include "models/checked_out_cart.h"
#include "models/money_totals.h"
#include "models/stock_totals.h"
#include "platform/logging/logging.h"
#include "platform/text/said.h"
#include "services/transaction.h"

namespace kov::services::backup {
namespace fs = std::filesystem;
using Json = nlohmann::json;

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

std::shared_ptr<spdlog::logger> app_log() { return logging::get_logger("app"); }

void remove_with_journals(const std::string& file) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(file + suffix, ec);
}

}  // namespace

Json backup_status(const fs::path& db_path) {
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

Outcome<BackupFile> create_backup(const fs::path& db) {
  std::error_code ec;
  if (!fs::exists(db, ec)) return refuse(RefusalKind::not_found, "Database file not found.");
  try {
    BackupFile out;
    out.name = "kovrinda_backup_" + migrations::local_stamp() + ".db";
    const fs::path dir = db.parent_path() / "backups";
    fs::create_directories(dir);
    out.path = dir / out.name;
    migrations::copy_live_database(db.string(), out.path.string(), migrations::database_key(db.string()));
    return out;
  } catch (const std::exception& e) {
    app_log()->error("Backup failed: {}", e.what());
    return refuse(RefusalKind::failed,
                  std::string("Backup failed: ") + text::shown_text(e, "the database could not be copied."));
  }
}

Outcome<Restored> restore_backup(orm::Session& session, const fs::path& db, const std::string& filename,
                                 const std::string& data) {
  if (filename.empty()) return refuse("No file selected.");
  if (!filename.ends_with(".db")) return refuse("Invalid backup file. Must be a .db file.");
  try {
    const std::string key = migrations::database_key(db.string());
    const std::string safety = db.string() + ".before_restore_" + migrations::local_stamp();
    migrations::copy_live_database(db.string(), safety, key);
    app_log()->info("Safety backup created: {}", safety);

    const std::string temp = db.string() + ".temp_restore";
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
      out.close();
      if (!out) throw text::Said<std::runtime_error>("the upload could not be saved.");
    }
    if (auto refused = migrations::check_database_file(temp, key)) {
      remove_with_journals(temp);
      return refuse("Invalid backup file: " + *refused);
    }
    // The checked copy goes into the live file through the engine, in one transaction, so that the
    // till's open connections read the restored database and no log of the old one is applied to it.
    migrations::restore_live_database(db.string(), temp, key);
    // A backup from before the sales' day totals or the stock movements' monthly sums, or with older
    // ones, holds none that fit this till: they are built now, before a money page reads them. The restore
    // stands if this fails; the next start tries again.
    try {
      // The session's own reads began before the restore; ending them lets it see the restored file.
      end_reads(session);
      if (models::money_totals::install(session.connection()))
        app_log()->info("Sales' day totals rebuilt for the restored database");
      models::checked_out_carts::install(session.connection());
    } catch (const std::exception& e) {
      app_log()->error("Sales' day totals not rebuilt after the restore: {}", e.what());
    }
    try {
      if (models::stock_totals::install(session.connection()))
        app_log()->info("Stock movements' monthly sums rebuilt for the restored database");
    } catch (const std::exception& e) {
      app_log()->error("Stock movements' monthly sums not rebuilt after the restore: {}", e.what());
    }
    // The product lists' versions restart from the backup's numbers: without a new epoch a browser
    // holding a list tagged before the restore could be told that list is still current.
    try {
      migrations::ensure_catalogue_version(session.connection(), *app_log());
    } catch (const std::exception& e) {
      app_log()->error("Product list versions not renewed after the restore: {}", e.what());
    }
    remove_with_journals(temp);
    return Restored{fs::path(safety).filename().string()};
  } catch (const std::exception& e) {
    app_log()->error("Restore failed: {}", e.what());
    return refuse(RefusalKind::failed,
                  std::string("Restore failed: ") +
                      text::shown_text(e, "the backup could not be restored; the database was left as it was."));
  }
}

}  // namespace kov::services::backup
