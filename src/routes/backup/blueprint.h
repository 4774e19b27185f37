// The `backup` blueprint: for owners and admins, the backups page, the download of a fresh consistent
// copy of the encrypted database, the JSON status of the database and its newest copies, and the
// restore of the database from an uploaded copy that opens under the live key and passes its checks.
#pragma once

#include <filesystem>

#include "platform/web/blueprint.h"
#include "platform/web/request.h"

namespace kov::routes::backup {

// The blueprint `backup`, prefix /backup.
web::Blueprint bp();

// The database file the application runs on: SQLALCHEMY_DATABASE_URI without "sqlite:///".
std::filesystem::path database_path(web::Request& req);

// The status object: database_size_mb, backup_count, latest_backup, backups (up to ten, newest first).
web::Json backup_status_object(const std::filesystem::path& db_path);

}  // namespace kov::routes::backup
