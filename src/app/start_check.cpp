/*
 * Keeps a one-use note on the state of a closed database file and runs the integrity check on a
 * thread of its own. take() compares the note with the file; later run() reports a sound result
 * through checked_sound(), and the destructor of CleanCloseNote relies on that flag to write the
 * next note. mutex_ guards the connection pointer and the two flags that run() shares with stop()
 * and wait().
 */
#include "app/start_check.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "config/logging_config.h"

namespace kov::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNoteHeader = "closed-sound 1";

// What identifies the file as a close left it: its size, modification time and inode. None when the
// file cannot be read.
std::optional<std::string> file_state(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::ostringstream out;
  // Compared only as text: 4096 bytes changed at 17 s and 5 ns begin "4096 17.5", the nanoseconds
  // being unpadded.
  out << st.st_size << ' ' << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec << ' ' << st.st_dev << ':'
      << st.st_ino;
  return out.str();
}

// Every change is in the main file: no write-ahead log, or an empty one.
bool no_log_left(const fs::path& db_path) {
  std::error_code ec;
  const fs::path wal = db_path.string() + "-wal";
  // When the lookup itself fails, the log counts as left, so doubt leads to no note.
  if (!fs::exists(wal, ec)) return !ec;
  const auto size = fs::file_size(wal, ec);
  return !ec && size == 0;
}

}  // namespace

fs::path clean_close_note_path(const fs::path& db_path) { return db_path.string() + "-closed"; }

CleanCloseNote::CleanCloseNote(fs::path db_path) : db_path_(std::move(db_path)) {}

CleanCloseNote::~CleanCloseNote() {
  if (!checked_sound_ || (damage_ && damage_->damaged()) || !no_log_left(db_path_)) return;
  const std::optional<std::string> state = file_state(db_path_);
  if (!state) return;
  const fs::path note = clean_close_note_path(db_path_);
  // Written under another name and renamed once complete, so a write cut short leaves no half note
  // under the real name.
  const fs::path part = note.string() + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << kNoteHeader << '\n' << *state << '\n';
    out.flush();
    if (!out) {
      std::error_code ec;
      fs::remove(part, ec);
      return;
    }
  }
  std::error_code ec;
  fs::rename(part, note, ec);
  if (ec) fs::remove(part, ec);
}

bool CleanCloseNote::take(const fs::path& db_path) {
  const fs::path note = clean_close_note_path(db_path);
  std::error_code ec;
  if (!fs::exists(note, ec)) return false;
  std::string header, state;
  {
    std::ifstream in(note, std::ios::binary);
    std::getline(in, header);
    std::getline(in, state);
  }
  // Removed before the comparison, so a note that does not match is used up too.
  if (!fs::remove(note, ec) || ec) return false;
  const std::optional<std::string> now = file_state(db_path);
  return header == kNoteHeader && now && state == *now && no_log_left(db_path);
}

StartCheck::StartCheck(std::function<orm::SqliteHandle()> open, std::shared_ptr<DamagedDatabase> damage,
                       std::shared_ptr<CleanCloseNote> note, std::function<void()> on_damage)
    : open_(std::move(open)),
      damage_(std::move(damage)),
      note_(std::move(note)),
      on_damage_(std::move(on_damage)) {}

void StartCheck::start() {
  // A second call does nothing while the first thread has not been joined.
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

StartCheck::~StartCheck() { stop(); }

void StartCheck::run() {
  auto log = config::get_logger("app");
  try {
    const IntegrityResult result = quick_check(open_, [this](sqlite3* db) {
      std::lock_guard lock(mutex_);
      running_ = db;
      // Covers a stop() that came before the connection was known: it found running_ null and
      // could interrupt nothing.
      if (db && stopping_) sqlite3_interrupt(db);
    });
    if (result.sound) {
      note_->checked_sound();
      log->info("The database's integrity check, run while the till serves, found it sound.");
    } else if (damage_->mark(result.detail, result.fault) && on_damage_) {
      on_damage_();
    }
  } catch (const std::exception& e) {
    log->warn("The database's integrity check did not finish ({}); the next start checks it first.",
              e.what());
  }
  // Reached after a failed check as well, so wait() also returns then.
  std::lock_guard lock(mutex_);
  done_ = true;
  done_cv_.notify_all();
}

void StartCheck::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (running_) sqlite3_interrupt(running_);
  }
  // Joined with the mutex released, because run() needs it to finish; holding it here would
  // deadlock.
  if (thread_.joinable()) thread_.join();
}

void StartCheck::wait() {
  std::unique_lock lock(mutex_);
  // Only run() sets done_, so start() must have been called or this blocks for good.
  done_cv_.wait(lock, [this] { return done_; });
}

}  // namespace kov::app
