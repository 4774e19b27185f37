/*
 * Compares the wanted tables with a live database and turns the difference into C++ source for a
 * new revision. generate_revision fills one RevisionScript, lets compare_metadata append
 * operations when the command asks for it, passes the list through the callback, and then writes
 * what render_revision_source returns for each script left. Operations travel as finished lines of
 * C++ that call `ops`, so the renderer merely indents them. The comparison itself only reads the
 * database.
 */
#include "platform/migrate/autogenerate.h"

#include <fstream>
#include <random>
#include <set>
#include <stdexcept>

#include "platform/orm/schema.h"

namespace kov::migrate {
namespace {

// A C++ raw string literal holding text.
std::string raw(const std::string& text) { return "R\"sql(" + text + ")sql\""; }

// Draws every digit straight from random_device, so no seed is kept. Whether the result is already
// taken is checked by generate_revision.
std::string new_identifier() {
  std::random_device device;
  std::uniform_int_distribution<int> digit(0, 15);
  std::string id;
  for (int i = 0; i < 12; ++i) id += "0123456789abcdef"[digit(device)];
  return id;
}

// The default is pasted as SQL, so a text default must arrive already quoted. SQLite refuses to
// add a NOT NULL column to a table with rows unless it has a non-null default.
std::string column_definition(const orm::Column& c) {
  std::string def = orm::quote_identifier(c.name()) + " " + c.sql_type();
  if (!c.nullable()) def += " NOT NULL";
  if (!c.spec().server_default.empty()) def += " DEFAULT " + c.spec().server_default;
  return def;
}

}  // namespace

void compare_metadata(Inspector& database, const std::vector<const orm::Table*>& wanted,
                      RevisionScript& script) {
  const auto present = database.table_names();
  const std::set<std::string> tables(present.begin(), present.end());
  for (const orm::Table* t : wanted) {
    // The CREATE TABLE text already carries the columns, so the branch ends with continue; falling
    // through would find no live columns and add each of them a second time.
    if (!tables.count(t->name())) {
      script.upgrade_ops.push_back("ops.execute(" + raw(orm::create_table_sql(*t)) + ");");
      for (const auto& index : orm::create_index_sqls(*t))
        script.upgrade_ops.push_back("ops.execute(" + raw(index) + ");");
      // Inserting at the front makes the downgrade run backwards: tables created as A, B are
      // dropped as B, A. The indexes need no line of their own because SQLite drops them with
      // their table.
      script.downgrade_ops.insert(script.downgrade_ops.begin(), "ops.drop_table(\"" + t->name() + "\");");
      continue;
    }
    const auto names = database.column_names(t->name());
    const std::set<std::string> columns(names.begin(), names.end());
    for (const auto& c : t->columns()) {
      // Only names are compared, so a changed type, default or nullability of an existing column
      // produces no operation.
      if (columns.count(c.name())) continue;
      script.upgrade_ops.push_back(
          "ops.execute(" +
          raw("ALTER TABLE " + orm::quote_identifier(t->name()) + " ADD COLUMN " + column_definition(c)) +
          ");");
      script.downgrade_ops.insert(script.downgrade_ops.begin(),
                                  "ops.batch_alter_table(\"" + t->name() +
                                      "\", [](kov::migrate::BatchOperations& b) { "
                                      "b.drop_column(\"" +
                                      c.name() + "\"); });");
    }
  }
}

std::string render_revision_source(const RevisionScript& s) {
  std::string downs;
  // Two parents a1 and b2 become "a1", "b2"; no parent leaves the braces empty.
  for (const auto& d : s.down_revision) downs += (downs.empty() ? "\"" : ", \"") + d + "\"";
  std::string out =
      "// " + s.message + "\n// Revision " + s.revision + "\n#include \"platform/migrate/revision.h\"\n\n";
  out += "void add_revision_" + s.revision + "(kov::migrate::History& history) {\n";
  out += "  kov::migrate::Revision r;\n  r.revision = \"" + s.revision + "\";\n";
  out += "  r.down_revision = {" + downs + "};\n  r.message = " + raw(s.message) + ";\n";
  out += "  r.upgrade = [](kov::migrate::Operations& ops) {\n";
  for (const auto& line : s.upgrade_ops) out += "    " + line + "\n";
  // Uses the parameter in an otherwise empty lambda, so the generated file compiles without an
  // unused-parameter warning.
  if (s.upgrade_ops.empty()) out += "    (void)ops;\n";
  out += "  };\n  r.downgrade = [](kov::migrate::Operations& ops) {\n";
  for (const auto& line : s.downgrade_ops) out += "    " + line + "\n";
  if (s.downgrade_ops.empty()) out += "    (void)ops;\n";
  out += "  };\n  history.add(std::move(r));\n}\n";
  return out;
}

std::vector<std::filesystem::path> generate_revision(const History& history, const RevisionCommand& command,
                                                     Inspector* database,
                                                     const std::vector<const orm::Table*>& wanted,
                                                     const std::filesystem::path& folder,
                                                     const ProcessRevisionDirectives& process) {
  RevisionScript script;
  script.revision = command.revision.empty() ? new_identifier() : command.revision;
  if (history.contains(script.revision))
    throw std::invalid_argument("revision " + script.revision + " exists");
  // Every current head becomes a parent, so a new revision on a history with two heads joins them.
  script.down_revision = history.heads();
  script.message = command.message;
  if (command.autogenerate) {
    if (!database) throw std::invalid_argument("an automatic revision needs the database to compare with");
    compare_metadata(*database, wanted, script);
  }
  // The callback works on this copy, and only the list is written afterwards. File names come from
  // each entry's own revision, so an identifier changed there also changes the file.
  std::vector<RevisionScript> directives{script};
  if (process) process(command, script.revision, directives);
  std::vector<std::filesystem::path> written;
  std::filesystem::create_directories(folder);
  for (const auto& d : directives) {
    const auto path = folder / (d.revision + ".cpp");
    // An existing file of that name is overwritten; binary mode keeps "\n" line ends on every
    // platform.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << render_revision_source(d);
    if (!out) throw std::runtime_error("could not write " + path.string());
    written.push_back(path);
  }
  return written;
}

}  // namespace kov::migrate
