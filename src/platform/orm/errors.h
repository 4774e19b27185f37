// Errors of the data layer: misuse, database failures, constraint violations and missing rows, so that
// callers can tell a refused write from a broken database.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace kov::orm {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The caller used the layer wrongly: unknown column, unbound parameter, transient object deleted.
class ProgrammingError : public Error {
 public:
  using Error::Error;
};

// The database failed: cannot open, busy past the timeout, disk or SQL error. `code` is SQLite's
// extended result code (0 when the failure is not SQLite's).
class OperationalError : public Error {
 public:
  OperationalError(const std::string& what, int code = 0) : Error(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

enum class ConstraintKind { kUnique, kPrimaryKey, kNotNull, kForeignKey, kCheck, kOther };

// A write broke a constraint. `table` and `columns` come from SQLite's message where it names them;
// `constraint` is the descriptor's name of the unique constraint or index over those columns (or the
// CHECK constraint's name), empty when there is none.
class IntegrityError : public Error {
 public:
  IntegrityError(const std::string& what, ConstraintKind kind, std::string table,
                 std::vector<std::string> columns, std::string constraint)
      : Error(what),
        kind_(kind),
        table_(std::move(table)),
        columns_(std::move(columns)),
        constraint_(std::move(constraint)) {}

  ConstraintKind kind() const { return kind_; }
  const std::string& table() const { return table_; }
  const std::vector<std::string>& columns() const { return columns_; }
  const std::string& constraint() const { return constraint_; }

 private:
  ConstraintKind kind_;
  std::string table_;
  std::vector<std::string> columns_;
  std::string constraint_;
};

// A query that must return one row returned none.
class NoResultFound : public Error {
 public:
  using Error::Error;
};

}  // namespace kov::orm
