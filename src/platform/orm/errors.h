// Errors of the data layer: misuse, database failures, constraint violations and missing rows, so that
// callers can tell a refused write from a broken database. Each keeps apart what a person may read
// (message) and the statement it happened in, which is for the log only.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace kov::orm {

// what() is the message followed by the statement in brackets ("UNIQUE constraint failed: t.a [INSERT
// ...]"), the form the log gets; message() is the sentence alone.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, std::string statement = {})
      : std::runtime_error(statement.empty() ? message : message + " [" + statement + "]"),
        message_(message),
        statement_(std::move(statement)) {}

  // The failure as a person may read it: no statement, hence no SQL text.
  const std::string& message() const { return message_; }
  // The statement that failed; empty when the failure belongs to none.
  const std::string& statement() const { return statement_; }

 private:
  std::string message_;
  std::string statement_;
};

// The first line of an error that a page, a refusal or the sync page may show: a data-layer error's
// message (never its statement), any other error's own text.
std::string person_text(const std::exception& error);

// The caller used the layer wrongly: unknown column, unbound parameter, transient object deleted.
class ProgrammingError : public Error {
 public:
  using Error::Error;
};

// The database failed: cannot open, busy past the timeout, disk or SQL error. `code` is SQLite's
// extended result code (0 when the failure is not SQLite's).
class OperationalError : public Error {
 public:
  OperationalError(const std::string& message, int code = 0, std::string statement = {})
      : Error(message, std::move(statement)), code_(code) {}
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
  IntegrityError(const std::string& message, ConstraintKind kind, std::string table,
                 std::vector<std::string> columns, std::string constraint, std::string statement = {})
      : Error(message, std::move(statement)),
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
