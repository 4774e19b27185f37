#include "gateway/catalogue.h"

#include <sstream>

#include "gateway/pg.h"

namespace kov::cloud {
namespace {

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, sep)) parts.push_back(part);
  if (!text.empty() && text.back() == sep) parts.emplace_back();
  return parts;
}

}  // namespace

const ColumnInfo* TableInfo::column(std::string_view wanted) const {
  for (const auto& c : columns)
    if (c.name == wanted) return &c;
  return nullptr;
}

Catalogue Catalogue::load(PgConnection& conn) {
  Catalogue cat;
  auto columns = conn.exec(
      "SELECT c.relname, a.attname, a.atttypid, coalesce(pg_get_expr(d.adbin, d.adrelid), '') FROM pg_class "
      "c "
      "JOIN pg_namespace n ON n.oid = c.relnamespace "
      "JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped "
      "LEFT JOIN pg_attrdef d ON d.adrelid = c.oid AND d.adnum = a.attnum AND a.attgenerated = '' "
      "WHERE n.nspname = 'public' AND c.relkind IN ('r', 'p', 'v', 'm', 'f') "
      "ORDER BY c.relname, a.attnum");
  for (int r = 0; r < columns.rows(); ++r) {
    auto& table = cat.tables_[columns.value(r, 0)];
    table.name = columns.value(r, 0);
    table.columns.push_back(
        {columns.value(r, 1), static_cast<Oid>(std::stoul(columns.value(r, 2))), columns.value(r, 3)});
  }
  auto keys = conn.exec(
      "SELECT c.relname, a.attname FROM pg_index i "
      "JOIN pg_class c ON c.oid = i.indrelid JOIN pg_namespace n ON n.oid = c.relnamespace "
      "JOIN LATERAL unnest(i.indkey) WITH ORDINALITY AS k(attnum, ord) ON true "
      "JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum = k.attnum "
      "WHERE n.nspname = 'public' AND i.indisprimary ORDER BY c.relname, k.ord");
  for (int r = 0; r < keys.rows(); ++r) {
    auto it = cat.tables_.find(keys.value(r, 0));
    if (it != cat.tables_.end()) it->second.primary_key.push_back(keys.value(r, 1));
  }
  // Names joined with a separator no identifier of ours holds; the order of the key's columns kept.
  auto references = conn.exec(
      "SELECT k.conname, c.relname, r.relname, "
      "(SELECT string_agg(a.attname, chr(31) ORDER BY u.ord) FROM unnest(k.conkey) WITH ORDINALITY AS u(n, "
      "ord) "
      " JOIN pg_attribute a ON a.attrelid = k.conrelid AND a.attnum = u.n), "
      "(SELECT string_agg(a.attname, chr(31) ORDER BY u.ord) FROM unnest(k.confkey) WITH ORDINALITY AS u(n, "
      "ord) "
      " JOIN pg_attribute a ON a.attrelid = k.confrelid AND a.attnum = u.n) "
      "FROM pg_constraint k JOIN pg_class c ON c.oid = k.conrelid JOIN pg_class r ON r.oid = k.confrelid "
      "JOIN pg_namespace n ON n.oid = c.relnamespace JOIN pg_namespace rn ON rn.oid = r.relnamespace "
      "WHERE k.contype = 'f' AND n.nspname = 'public' AND rn.nspname = 'public' ORDER BY k.conname");
  for (int r = 0; r < references.rows(); ++r) {
    cat.foreign_keys_.push_back({references.value(r, 0), references.value(r, 1),
                                 split(references.value(r, 3), '\x1f'), references.value(r, 2),
                                 split(references.value(r, 4), '\x1f')});
  }
  auto functions = conn.exec(
      "SELECT p.proname, p.proretset, p.prorettype, p.pronargdefaults, "
      "coalesce(array_to_string(p.proargnames, ',', ''), ''), "
      "array_to_string(p.proargtypes::oid[], ','), "
      "coalesce(array_to_string(p.proargmodes, ','), ''), "
      "coalesce(array_to_string(p.proallargtypes, ','), '') "
      "FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace "
      "WHERE n.nspname = 'public' AND p.prokind = 'f'");
  for (int r = 0; r < functions.rows(); ++r) {
    FunctionInfo f;
    f.name = functions.value(r, 0);
    f.returns_set = functions.value(r, 1) == "t";
    f.return_type = static_cast<Oid>(std::stoul(functions.value(r, 2)));
    int defaults = std::stoi(functions.value(r, 3));
    auto names = split(functions.value(r, 4), ',');
    auto in_types = split(functions.value(r, 5), ',');
    auto modes = split(functions.value(r, 6), ',');
    // With modes present, names align with all arguments (OUT ones included); keep the inputs.
    std::vector<std::string> in_names;
    if (modes.empty()) {
      in_names = names;
    } else {
      for (std::size_t i = 0; i < modes.size(); ++i)
        if (modes[i] == "i" || modes[i] == "b" || modes[i] == "v")
          in_names.push_back(i < names.size() ? names[i] : "");
    }
    for (std::size_t i = 0; i < in_types.size(); ++i) {
      FunctionArg arg;
      arg.name = i < in_names.size() ? in_names[i] : "";
      arg.type = static_cast<Oid>(std::stoul(in_types[i]));
      arg.has_default = static_cast<int>(i) >= static_cast<int>(in_types.size()) - defaults;
      f.args.push_back(arg);
    }
    cat.functions_.emplace(f.name, std::move(f));
  }
  return cat;
}

const TableInfo* Catalogue::table(std::string_view name) const {
  auto it = tables_.find(name);
  return it == tables_.end() ? nullptr : &it->second;
}

std::vector<const FunctionInfo*> Catalogue::functions(std::string_view name) const {
  std::vector<const FunctionInfo*> found;
  auto [first, last] = functions_.equal_range(name);
  for (auto it = first; it != last; ++it) found.push_back(&it->second);
  return found;
}

std::vector<std::string> Catalogue::table_names() const {
  std::vector<std::string> names;
  for (const auto& [name, table] : tables_) names.push_back(name);
  return names;
}

void Catalogue::add_table(TableInfo table) {
  std::string name = table.name;
  tables_[name] = std::move(table);
}

void Catalogue::add_function(FunctionInfo function) {
  std::string name = function.name;
  functions_.emplace(name, std::move(function));
}

}  // namespace kov::cloud
