// Seeding the cloud stand-in for a benchmark: SQL run by psql as the database's superuser, much faster
// than sending the same rows through the REST interface.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace kov::bench {

// Runs `sql` against `dsn` and stops at its first error; throws when psql fails.
inline void run_psql(const std::string& dsn, const std::string& sql) {
  // A file of the process's own, so that benchmarks running side by side never read each other's.
  const std::string file = "/tmp/kovrinda-bench-" + std::to_string(::getpid()) + ".sql";
  std::ofstream(file) << sql;
  const std::string cmd = "psql -q -v ON_ERROR_STOP=1 \"" + dsn + "\" -f " + file + " >/dev/null";
  const int rc = std::system(cmd.c_str());
  std::remove(file.c_str());
  if (rc != 0) throw std::runtime_error("psql failed while seeding");
}

}  // namespace kov::bench
