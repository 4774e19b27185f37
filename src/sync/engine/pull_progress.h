// How far the pull running in this process has come: the tables read of the tables to read and the
// rows received so far, for the loading page a new till shows while its first pull runs. The sync
// manager lets one cycle run at a time, so there is at most one pull to report; a request thread reads
// a copy while the pull's thread moves it on.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace kov::sync::engine {

struct PullProgress {
  std::string store_uuid;  // the store of the pull that runs or ran last; empty before the first
  bool running = false;
  bool failed = false;     // the last pull ended with an error (its committed pages stay)
  int tables_done = 0;     // tables read to their end
  int tables_total = 0;
  std::int64_t rows = 0;   // rows received and committed with their pages, applied or passed
  std::string table;       // the table being read; empty when none
  // {"running", "failed", "tables_done", "tables_total", "rows", "table"}; zeros and false for a store
  // other than `store_uuid`, so that one store's page never shows another's figures.
  nlohmann::json to_json(const std::string& for_store) const;
};

// A copy of the current figures.
PullProgress pull_progress();

// Held by a whole pull for its run: starts the figures at zero, and on leaving marks the pull ended
// (failed when it leaves by an error).
class PullProgressScope {
 public:
  PullProgressScope(const std::string& store_uuid, int tables_total);
  ~PullProgressScope();
  PullProgressScope(const PullProgressScope&) = delete;
  PullProgressScope& operator=(const PullProgressScope&) = delete;
  void table_started(const std::string& table);
  void table_done();

 private:
  int uncaught_;
};

// Counts the rows of a committed page; nothing when no whole pull is running.
void note_pulled_rows(std::int64_t rows);

}  // namespace kov::sync::engine
