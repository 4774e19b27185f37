/*
 * Turns a database that cannot be used into a state of the whole till and answers requests with
 * repair instructions instead of failing one by one. Errors are sorted into two faults, damage or
 * a wrong key, by one classifier that serves both the integrity check and the handler for failed
 * requests. The first fault marked wins and stays; from then on a hook that runs ahead of the
 * request handlers answers with the page for that fault. The damage page draws on facts gathered
 * once, under a lock, through read-only access to the file.
 */
#include "app/damaged_database.h"

#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <system_error>
#include <utility>
#include <vector>

#include "config/logging_config.h"
#include "config/utils.h"
#include "database/disk.h"
#include "models/outbox_states.h"
#include "platform/orm/errors.h"
#include "platform/orm/result_codes.h"
#include "platform/web/http_error.h"
#include "platform/web/response.h"
#include "platform/web/url_codec.h"

namespace kov::app {
namespace {

namespace fs = std::filesystem;

// How many backups the page names: the newest few are the ones worth restoring.
constexpr std::size_t kBackupsShown = 5;

// SQLite's extended codes keep the primary code in their low byte: SQLITE_CORRUPT_VTAB is 267,
// that is 11 + 256, and 11 is SQLITE_CORRUPT. Comparing the raw code would miss such variants.
// Other failures, such as a locked database or a full disk, do not count as damage.
bool damage_code(int code) {
  const int primary = orm::primary_result(code);
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Finalises the statement on every way out, a throw included. Finalising null does nothing, so a
// failed prepare needs no special case.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

// Runs a statement, its `?` marks bound to `texts` in order, and hands back the first column of its
// first row (empty when no row). A failing step throws OperationalError with the engine's code.
std::optional<std::string> first_value(sqlite3* db, const char* sql,
                                       const std::vector<std::string>& texts = {}) {
  // One result code runs through prepare, bind and step: the first failure skips the later stages
  // and ends in the throw at the bottom. Bind positions count from 1, so texts[0] fills the first
  // mark.
  Statement s;
  int rc = sqlite3_prepare_v2(db, sql, -1, &s.stmt, nullptr);
  for (std::size_t i = 0; rc == SQLITE_OK && i < texts.size(); ++i)
    rc = sqlite3_bind_text(s.stmt, static_cast<int>(i + 1), texts[i].c_str(), -1, SQLITE_TRANSIENT);
  if (rc == SQLITE_OK) rc = sqlite3_step(s.stmt);
  if (rc == SQLITE_ROW) {
    // The text belongs to the statement and dies with it, so it is copied before returning. A NULL
    // column gives an empty string, which callers can tell from the nullopt of a query without
    // rows.
    const unsigned char* text = sqlite3_column_text(s.stmt, 0);
    return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
  }
  if (rc == SQLITE_DONE) return std::nullopt;
  // The exception is built before the statement is finalised, so it carries the message and code
  // of the step that failed.
  throw orm::OperationalError(sqlite3_errmsg(db), sqlite3_extended_errcode(db));
}

// Makes the engine refuse writes on this connection, so that looking at a damaged file cannot
// alter it further. Call it straight after opening; if the setting fails it throws, and the caller
// never goes on with a writable connection.
void make_read_only(sqlite3* db) {
  if (sqlite3_exec(db, "PRAGMA query_only=1", nullptr, nullptr, nullptr) != SQLITE_OK)
    throw orm::OperationalError(sqlite3_errmsg(db), sqlite3_extended_errcode(db));
}

// File times run on a clock of their own, so the value is moved to the system clock first and then
// shown in the computer's time zone, as in "2024-03-05 14:07". Seconds are dropped.
std::string local_minutes(fs::file_time_type when) {
  const auto sys = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::file_clock::to_sys(when));
  const std::time_t t = std::chrono::system_clock::to_time_t(sys);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// Builds the damage page from the state's path and its recovery facts. Paths are escaped before
// they enter the markup, because a folder name may hold characters such as & or <.
std::string page_html(const DamagedDatabase& state) {
  const DamagedDatabase::Recovery r = state.recovery();
  const std::string db = web::html_escape(state.db_path().string());  // shown escaped, several times
  std::string html =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>Database damaged</title>"
      "<link rel=\"stylesheet\" href=\"/static/vendor/bootstrap/css/bootstrap.min.css\"></head>"
      "<body class=\"bg-light\"><main class=\"container py-4\" style=\"max-width: 52rem\">"
      "<div class=\"alert alert-danger\" role=\"alert\"><h1 class=\"h4\">Database damaged</h1><p "
      "class=\"mb-0\">";
  html += web::html_escape(DAMAGED_DATABASE_MESSAGE);
  html += "</p></div><p>The file <code>" + db +
          "</code> failed its integrity check. Sales and changes cannot be made on this till until the "
          "database is replaced in one of the two ways below. Both are done on the till's computer by "
          "whoever looks after it; this page offers no button for them.</p>";

  html +=
      "<h2 class=\"h5 mt-4\">1. Restore the newest backup</h2><ol>"
      "<li>Stop the till program.</li>"
      "<li>Move <code>" +
      db + "</code> (and any <code>" + db + "-wal</code> and <code>" + db +
      "-shm</code> beside it) to another folder; keep them, do not delete them.</li>"
      "<li>Copy the newest backup to <code>" +
      db +
      "</code>: a backup the owner downloaded, or one of the till's own backups listed below. The key "
      "file <code>" +
      db +
      ".key</code> stays where it is.</li>"
      "<li>Start the till program. Changes made after the backup was taken are not in it.</li></ol>";
  if (r.backups.empty()) {
    html += "<p>The till holds no backups of its own in <code>" +
            web::html_escape((state.db_path().parent_path() / "backups").string()) + "</code>.</p>";
  } else {
    html += "<p>The till's newest backups:</p><ul>";
    for (const auto& b : r.backups)
      html += "<li><code>" + web::html_escape(b.path) + "</code>, written " + web::html_escape(b.modified) +
              "</li>";
    html += "</ul>";
  }

  html +=
      "<h2 class=\"h5 mt-4\">2. Enrol the till again and take the store from the cloud</h2><ol>"
      "<li>Stop the till program and move the database file aside as above.</li>"
      "<li>Start the till program: it starts with an empty database.</li>"
      "<li>Sign in with the owner's account and enrol this till in the store again; the store's data "
      "is then pulled from the cloud.</li></ol><p>";
  // An absent count and a count of zero mean different things: zero promises that nothing is lost,
  // while absent only says that the number is unknown. A count of 1 gives "1 change made on this
  // till was not yet sent to the cloud; enrolling again loses it"; 3 switches to "changes", "were"
  // and "them".
  if (r.unsent_changes) {
    html +=
        *r.unsent_changes == 0
            ? std::string("No changes were waiting to be sent to the cloud, so enrolling again loses none.")
            : std::to_string(*r.unsent_changes) +
                  (*r.unsent_changes == 1 ? " change made on this till was"
                                          : " changes made on this till were") +
                  " not yet sent to the cloud; enrolling again loses " +
                  (*r.unsent_changes == 1 ? "it" : "them") + ". A backup may still hold them.";
  } else {
    html +=
        "The number of changes not yet sent to the cloud cannot be read from the damaged file; changes "
        "made since the last successful sync may be lost by enrolling again.";
  }
  html += "</p></main></body></html>";
  return html;
}

// The page of a database that the key file's key does not open: what happened and the two ways out.
// Nothing is read of the file (the key opens none of it), so the page names no count of changes.
std::string wrong_key_html(const DamagedDatabase& state) {
  const std::string db = web::html_escape(state.db_path().string());
  const std::string key = web::html_escape(state.db_path().string() + ".key");
  // The session store is named because it is encrypted under the key being moved away; left in
  // place, it would not open with the key file that replaces it.
  const std::string sessions = web::html_escape(config::session_db_path(state.db_path().string()));
  std::string html =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>Database key does not open the database</title>"
      "<link rel=\"stylesheet\" href=\"/static/vendor/bootstrap/css/bootstrap.min.css\"></head>"
      "<body class=\"bg-light\"><main class=\"container py-4\" style=\"max-width: 52rem\">"
      "<div class=\"alert alert-danger\" role=\"alert\"><h1 class=\"h4\">Database key does not open the "
      "database</h1><p class=\"mb-0\">";
  html += web::html_escape(WRONG_KEY_MESSAGE);
  html += "</p></div><p>The key in <code>" + key + "</code> does not open <code>" + db +
          "</code>: no page of the file opens with it. The database was encrypted with another key, as "
          "when a database is copied in from another till, or the key file beside it was replaced. The "
          "till has changed neither file. Sales and changes cannot be made on this till until one of the "
          "two steps below is done on the till's computer by whoever looks after it; this page offers no "
          "button for them.</p>";
  html +=
      "<h2 class=\"h5 mt-4\">1. Put back the key file that belongs to this database</h2><ol>"
      "<li>Stop the till program.</li>"
      "<li>Find the key file that came with this database: the <code>.key</code> file beside it on the "
      "till or in the folder it was copied from.</li>"
      "<li>Move <code>" +
      key + "</code> to another folder and keep it: it is the key of this till's own backups. Move <code>" +
      sessions +
      "</code> with it: it holds only the browsers' sign-ins, under that key, and the till makes a new "
      "one.</li>"
      "<li>Copy the database's own key file to <code>" +
      key + "</code> and start the till program.</li></ol>";
  html +=
      "<h2 class=\"h5 mt-4\">2. Move the database aside and enrol the till again</h2><ol>"
      "<li>Stop the till program.</li>"
      "<li>Move <code>" +
      db + "</code> (and any <code>" + db + "-wal</code> and <code>" + db +
      "-shm</code> beside it) to another folder; keep them, do not delete them.</li>"
      "<li>Start the till program: it starts with an empty database under the key file that is there.</li>"
      "<li>Sign in with the owner's account and enrol this till in the store again; the store's data is "
      "then pulled from the cloud.</li></ol>"
      "<p>Changes in the moved file that were never sent to the cloud are not pulled back; they can be "
      "read again only with that file's own key.</p></main></body></html>";
  return html;
}

}  // namespace

// Rethrows the stored error so that the catch clauses can sort it by type. A null pointer or an
// error of another kind gives nullopt, meaning that the database is not to blame.
std::optional<DatabaseFault> database_fault(std::exception_ptr error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const orm::OperationalError& e) {
    // The same "not a database" code means different things by where it arises: from a statement
    // on an open database it is damage, from a DatabaseKeyError it is a wrong key.
    if (damage_code(e.code())) return DatabaseFault::damaged;
  } catch (const config::DatabaseKeyError& e) {
    // Opening the file: a key that opens no page of it. A first page refused while later pages open is
    // damage, raised as a plain DatabaseError (config/cipher_pages.h).
    if (orm::primary_result(e.code()) == SQLITE_NOTADB) return DatabaseFault::wrong_key;
  } catch (const config::DatabaseError& e) {
    if (damage_code(e.code())) return DatabaseFault::damaged;
  } catch (...) {
  }
  // Reached also when a handler above matched the type but not the code; a key error with another
  // code, for example, is not tried against the later handlers.
  return std::nullopt;
}

// Opens the database, checks it and reports soundness as a result. Errors that show a fault become
// a result too; others, such as a failure to get at the file, pass to the caller, since they prove
// nothing about its content.
IntegrityResult quick_check(const std::function<orm::SqliteHandle()>& open,
                            const std::function<void(sqlite3*)>& running) {
  try {
    orm::SqliteHandle db = open();
    // Tells the caller with a null pointer that the handle is about to go, on success and on
    // failure alike, so a handle kept elsewhere is not used after closing. The callback must not
    // throw on that call: it runs in a destructor, where an exception would end the program.
    struct Running {
      const std::function<void(sqlite3*)>& tell;
      ~Running() {
        if (tell) tell(nullptr);
      }
    } told{running};  // destroyed before `db` closes
    if (running) running(db.get());
    make_read_only(db.get());
    // The argument 1 stops the check at the first problem, which is enough for a verdict. A sound
    // file answers with the single row "ok"; other text describes the problem and becomes the
    // detail.
    const std::optional<std::string> first = first_value(db.get(), "PRAGMA quick_check(1)");
    if (first && *first == "ok") return {};
    return {false, first ? *first : "no answer to the integrity check"};
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    const std::optional<DatabaseFault> fault = database_fault(error);
    // Passes on the original error: the rethrow inside database_fault has been fully handled by
    // now, so this one is current again.
    if (!fault) throw;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return {false, e.what(), *fault};
    }
  }
}

// Only stores the path and the way to open the file. Nothing is opened until recovery() needs the
// count of unsent changes.
DamagedDatabase::DamagedDatabase(fs::path db_path, std::function<orm::SqliteHandle()> open)
    : db_path_(std::move(db_path)), open_(std::move(open)) {}

// Returns true to exactly one caller, the one that moves the state away from sound. When two
// requests fail together, the loser gets false and logs nothing, and a later call with the other
// fault does not change the page already chosen.
bool DamagedDatabase::mark(const std::string& detail, DatabaseFault fault) {
  int sound = kSound;
  if (!state_.compare_exchange_strong(sound, fault == DatabaseFault::wrong_key ? kWrongKey : kDamaged))
    return false;
  std::string one_line = detail;  // the engine's report spans lines; the log keeps one line per event
  std::replace(one_line.begin(), one_line.end(), '\n', ' ');
  if (fault == DatabaseFault::wrong_key) {
    // The detail is the opening's own sentence, naming both files.
    config::get_logger("app")->critical(
        "{} Every page now answers the key page and neither file is read or written.", one_line);
  } else {
    config::get_logger("app")->critical(
        "The database {} is damaged ({}); every page now answers the damage page and nothing is written to "
        "it.",
        db_path_.string(), one_line);
  }
  return true;
}

// Gathers the facts at the first call and hands out copies afterwards. The lock is held
// throughout, so pages asked for at the same time wait instead of reading the damaged file in
// parallel. Backups written after that first call do not appear.
DamagedDatabase::Recovery DamagedDatabase::recovery() const {
  std::lock_guard lock(mutex_);
  if (recovery_) return *recovery_;
  Recovery r;
  std::error_code ec;
  const fs::path dir = db_path_.parent_path() / "backups";
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  if (fs::is_directory(dir, ec)) {
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      // The extension is what follows the last dot, so "a.db" passes while "a.db-wal" and
      // "a.db.key" do not.
      if (entry.path().extension() != ".db" || !entry.is_regular_file(ec)) continue;
      const auto when = entry.last_write_time(ec);
      // A backup whose time cannot be read, perhaps deleted since it was listed, is left out.
      if (!ec) found.emplace_back(when, entry.path());
    }
  }
  // Sorting newest first has to come before the cut, or the five kept would be whichever the
  // directory listed first.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (found.size() > kBackupsShown) found.resize(kBackupsShown);
  for (const auto& [when, path] : found) r.backups.push_back({path.string(), local_minutes(when)});
  // The outbox may still be readable when the damage lies elsewhere; read-only, and any failure means
  // the count cannot be given.
  try {
    orm::SqliteHandle db = open_();
    make_read_only(db.get());
    using Status = models::OutboxStatus;
    // The query folds the stored status to capitals before comparing, so these bound texts must be
    // in capitals to match.
    const std::vector<std::string> unsent{text_of(Status::pending), text_of(Status::legacy_failed),
                                          text_of(Status::dead_letter)};
    if (auto count = first_value(
            db.get(), "SELECT count(*) FROM operation_log WHERE upper(status) IN (?, ?, ?)", unsent))
      r.unsent_changes = std::stoll(*count);
  } catch (const std::exception& e) {
    // The count stays empty and the backups found above are kept, so the page still appears and
    // says that the number cannot be read.
    config::get_logger("app")->warn("The outbox of the damaged database cannot be read: {}", e.what());
  }
  // Stored even without a count, so a failed read of the outbox is not tried again for each page.
  recovery_ = r;
  return r;
}

// Answers 503 in the form the client wants. JSON callers get only the sentence, without recovery()
// being run; browsers get the full page, marked no-store so that a cached copy does not outlive
// the repair.
web::Response damaged_database_response(web::Request& req, const DamagedDatabase& state) {
  const bool wrong_key = state.fault() == DatabaseFault::wrong_key;
  if (req.wants_json())
    return web::jsonify({{"error", wrong_key ? WRONG_KEY_MESSAGE : DAMAGED_DATABASE_MESSAGE}}, 503);
  web::Response resp = web::Response::html(wrong_key ? wrong_key_html(state) : page_html(state), 503);
  resp.set_header("Cache-Control", "no-store");
  return resp;
}

// Answers a failure that is not a database fault. If the error yields a sentence about the disk,
// the user sees that sentence; otherwise JSON callers get the general message and browsers the
// framework's error page. The status stays that of the exception.
web::Response server_error_response(web::Request& req, const web::HTTPException& e,
                                    std::exception_ptr error) {
  const std::optional<std::string> disk = database::disk_sentence_for(error, database::CHANGE_NOT_SAVED);
  if (req.wants_json())
    return web::jsonify({{"success", false}, {"message", disk ? *disk : std::string(SERVER_ERROR_MESSAGE)}},
                        e.status());
  if (!disk) return web::error_page(e);
  web::Response resp = web::Response::html(
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>The till's disk</title>"
      "<link rel=\"stylesheet\" href=\"/static/vendor/bootstrap/css/bootstrap.min.css\"></head>"
      "<body class=\"bg-light\"><main class=\"container py-4\" style=\"max-width: 52rem\">"
      "<div class=\"alert alert-danger\" role=\"alert\"><p class=\"mb-0\">" +
          web::html_escape(*disk) +
          "</p></div><p><a href=\"/\">Back to the till</a></p></main></body></html>",
      e.status());
  resp.set_header("Cache-Control", "no-store");
  return resp;
}

// Connects the state to the app: one hook answers requests once a fault is known, and the error
// handler discovers faults during requests. Both share ownership of the state, so it lives as long
// as they do.
void install_damaged_database_guard(web::App& app, std::shared_ptr<DamagedDatabase> state,
                                    std::function<void()> on_damage) {
  app.set_extension(DAMAGED_DATABASE_EXTENSION, state);
  app.before_request([state](web::Request& req) -> std::optional<web::Response> {
    // Static files still get through, because the damage page loads its stylesheet from there.
    if (!state->damaged() || req.endpoint() == "static") return std::nullopt;
    return damaged_database_response(req, *state);
  });
  // The framework calls this handler while the request's error is the current exception.
  app.errorhandler(500,
                   [state, on_damage = std::move(on_damage)](web::Request& req, const web::HTTPException& e) {
                     // Taken first, as both the classifier and the detail below need the error
                     // itself and not the HTTP exception that stands for it.
                     const std::exception_ptr error = std::current_exception();
                     const std::optional<DatabaseFault> fault = database_fault(error);
                     if (!fault) return server_error_response(req, e, error);
                     std::string detail = "request failed";
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& failure) {
                       detail = failure.what();
                     } catch (...) {
                     }
                     // The callback runs once, for the request that made the mark, and before its
                     // answer goes out, so a slow callback delays that page. Requests that lose
                     // the race skip it but still get the damage page instead of a plain 500.
                     if (state->mark(detail, *fault) && on_damage) on_damage();
                     return damaged_database_response(req, *state);
                   });
}

}  // namespace kov::app
