// Seeding the cloud stand-in for a benchmark: SQL run by psql as the database's superuser, much faster
// than sending the same rows through the REST interface; and the sync benchmarks' anchor, psql's own
// read of a store's rows.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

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

// Seconds psql takes to read the store's rows of `tables` as `COPY … TO STDOUT` (thrown away), in
// `order` when one is given; the store table is read by its own key. Names and values come from the
// benchmark itself.
inline double copy_out_seconds(const std::string& dsn, const std::string& store,
                               const std::vector<std::string>& tables, const std::string& order = "") {
  std::string cmd = "psql -X -q \"" + dsn + "\"";
  for (const std::string& table : tables)
    cmd += " -c \"COPY (SELECT * FROM public.\\\"" + table + "\\\" WHERE " +
           (table == "store" ? "uuid" : "store_uuid") + " = '" + store + "'" +
           (order.empty() ? "" : " ORDER BY " + order) + ") TO STDOUT\"";
  cmd += " >/dev/null";
  const auto start = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("psql COPY failed");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace kov::bench
