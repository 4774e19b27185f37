// The integrity check of the till's database at start. A whole-file check costs seconds on a shop that
// has grown (every page is read and decrypted), so a start does not always wait for it:
//   - when the file is just as this till left it at a clean close after a check that passed (a note
//     beside the file names its size, modification time and inode, and no write-ahead log is left),
//     the till serves at once and the check runs beside it; damage it finds turns the till to the
//     damage page, as damage found while serving does;
//   - otherwise (first start, a crash, a file copied in or changed by anything but this till) the till
//     is checked before anything reads or writes it, and a damaged file is never served.
// The note is removed as the start reads it, so a till that stops without closing (killed, power lost)
// leaves none, and it is written again only at a clean close of a session whose check passed and that
// found no damage.
#pragma once

#include <sqlcipher/sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/damaged_database.h"

namespace kov::app {

inline constexpr const char* START_CHECK_EXTENSION = "start_check";  // StartCheck, when it runs beside
inline constexpr const char* CLEAN_CLOSE_NOTE_EXTENSION = "clean_close_note";  // CleanCloseNote

// The file beside the database that says it was closed cleanly: "<database>-closed".
std::filesystem::path clean_close_note_path(const std::filesystem::path& db_path);

// Written when the last connection to the database has closed, if the session's check passed, no
// damage was found since and the write-ahead log is gone (every change is in the main file).
// The pool's opener holds it, so it is destroyed only after the pool's connections have closed.
class CleanCloseNote {
 public:
  explicit CleanCloseNote(std::filesystem::path db_path);
  ~CleanCloseNote();
  CleanCloseNote(const CleanCloseNote&) = delete;
  CleanCloseNote& operator=(const CleanCloseNote&) = delete;

  // The damage state of the session (set before serving): no note once damage is found.
  void watch(std::shared_ptr<DamagedDatabase> damage) { damage_ = std::move(damage); }
  void checked_sound() { checked_sound_ = true; }

  // Reads and removes the note: true when it names the file as it is now and no write-ahead log is
  // left beside it. A note that cannot be removed counts as none (it could outlive a crash).
  static bool take(const std::filesystem::path& db_path);

 private:
  std::filesystem::path db_path_;
  std::shared_ptr<DamagedDatabase> damage_;
  std::atomic<bool> checked_sound_{false};
};

// The whole-file check run beside a serving till, on a connection of its own.
class StartCheck {
 public:
  StartCheck(std::function<orm::SqliteHandle()> open, std::shared_ptr<DamagedDatabase> damage,
             std::shared_ptr<CleanCloseNote> note, std::function<void()> on_damage);
  ~StartCheck();
  StartCheck(const StartCheck&) = delete;
  StartCheck& operator=(const StartCheck&) = delete;

  // Starts the check, once the application is complete (damage found then stops what it started).
  void start();
  // Interrupts a check still running and waits for its thread; the session then counts as unchecked.
  void stop();
  // Waits until the check has ended (benchmarks and tests).
  void wait();

 private:
  void run();

  std::function<orm::SqliteHandle()> open_;
  std::shared_ptr<DamagedDatabase> damage_;
  std::shared_ptr<CleanCloseNote> note_;
  std::function<void()> on_damage_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  sqlite3* running_ = nullptr;  // the check's connection while it runs, to interrupt it
  bool stopping_ = false;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace kov::app
