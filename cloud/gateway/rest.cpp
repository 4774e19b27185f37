/*
 * Turns the parts of a REST request (query string, headers, JSON body or function arguments) into
 * one SQL statement with its bound values. parse_query yields the key-value pairs, and the clause
 * builders read them, checking table columns against TableInfo before quoting them. Filters and
 * windows push their values onto the statement's params and write the new size as $n, so a body
 * that the SQL text calls $1 has to be pushed before any filter. Reads are wrapped by aggregate;
 * writes run in a kov_written CTE whose rows go through the same select list. Nothing here runs
 * SQL, and a request that cannot be translated ends in a thrown ApiError.
 */
#include "gateway/rest.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <set>

#include "platform/crypto/crypto.h"
#include "platform/text/text.h"

namespace kov::cloud {
namespace {

using nlohmann::json;

// PostgreSQL gives its built-in types fixed OIDs, so these can be compared with a column's or
// argument's type without asking the database.
constexpr Oid kJsonOid = 114;
constexpr Oid kJsonbOid = 3802;
constexpr Oid kVoidOid = 2278;
constexpr Oid kTsvectorOid = 3614;

// Row alias used in every statement, so that conditions can name columns unambiguously.
constexpr const char* kTarget = "kov_target";

// Builds the error but does not throw it; the callers write the throw.
ApiError parse_error(const std::string& what, const std::string& details = {}) {
  return ApiError(400, "PGRST100", "failed to parse " + what, details);
}

// substr cuts the count down to what s holds, so an s shorter than the prefix compares unequal and
// does not throw.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Splits at the commas that are outside parentheses and double quotes.
std::vector<std::string_view> split_top_level(std::string_view text, const std::string& what) {
  // The parts are views into text, so they are valid only as long as the caller's text is.
  std::vector<std::string_view> parts;
  int depth = 0;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the quoted run. A backslash at
        // the very end leaves the run open and is refused below.
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // Checked at each closing parenthesis, so "a)(b" is refused although its counts balance.
      if (--depth < 0) throw parse_error(what, "unbalanced parentheses");
    } else if (c == ',' && depth == 0) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (quoted || depth != 0) throw parse_error(what, "unbalanced quotes or parentheses");
  // The last part is pushed even when empty: empty text gives one empty part, and "a," gives "a"
  // and "". Callers have to deal with empty parts themselves.
  parts.push_back(text.substr(start));
  return parts;
}

// A value written "..." with backslash escapes, as clients quote reserved characters.
std::string unquote(std::string_view value) {
  // Text that is not quoted at both ends is returned unchanged, backslashes included.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  std::string out;
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    // A backslash takes the next character literally, but only if that one comes before the
    // closing quote: "a\"b" gives a"b, while a backslash right before the closing quote stands for
    // itself.
    if (value[i] == '\\' && i + 2 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

// The gate between a column name in a request and the SQL text: a name the table lacks ends the
// request with a 400.
const ColumnInfo& checked_column(const TableInfo& table, std::string_view name) {
  const ColumnInfo* column = table.column(name);
  if (!column) throw unknown_column(table.name, name);
  return *column;
}

// Naming the schema keeps the table's lookup independent of the connection's search_path.
std::string qualified(const TableInfo& table) { return "public." + text::quote_identifier(table.name); }

std::string target_column(std::string_view name) {
  return std::string(kTarget) + "." + text::quote_identifier(name);
}

// where_clause takes a key not listed here for a column filter, so a new query parameter has to be
// added to this set, or requests that use it fail with an unknown column.
bool is_reserved_param(std::string_view key) {
  static const std::set<std::string_view> reserved = {"select",  "order", "limit", "offset",  "on_conflict",
                                                      "columns", "and",   "or",    "not.and", "not.or"};
  return reserved.count(key) != 0;
}

// fts, plfts, phfts, wfts, each with an optional "(config)": the query function and the config.
std::pair<std::string_view, std::string_view> text_search(std::string_view op) {
  // The function name comes from this fixed table and may go into SQL text; the config is request
  // text and has to be bound.
  static const std::vector<std::pair<std::string_view, std::string_view>> kinds = {
      {"fts", "to_tsquery"},
      {"plfts", "plainto_tsquery"},
      {"phfts", "phraseto_tsquery"},
      {"wfts", "websearch_to_tsquery"}};
  std::string_view base = op, config;
  // For "fts(english)" the parenthesis is at 3 and the size is 12, so the config is the 7
  // characters from 4 on, "english".
  if (auto open = op.find('('); open != std::string_view::npos && op.back() == ')') {
    base = op.substr(0, open);
    config = op.substr(open + 1, op.size() - open - 2);
    if (config.empty()) throw parse_error("filter", std::string(op));
  }
  for (const auto& [name, function] : kinds)
    if (base == name) return {function, config};
  // An empty function name tells the caller that this is no text search, and it goes on to the
  // plain operators.
  return {};
}

// Builds WHERE conditions, binding each value as the next parameter.
class Conditions {
 public:
  // Both arguments are kept by reference. The list may already hold values, such as an update's
  // body as $1; numbering goes on from there.
  Conditions(const TableInfo& table, std::vector<PgParam>& params) : table_(table), params_(params) {}

  // "eq.5", "not.in.(a,b)", "is.null" applied to a column.
  std::string column(std::string_view name, std::string_view op_value, bool in_logic) {
    std::string col = target_column(checked_column(table_, name).name);
    bool negate = false;
    if (starts_with(op_value, "not.")) {
      negate = true;
      op_value.remove_prefix(4);
    }
    // Only the first dot separates operator and value, so "eq.1.5" compares with "1.5".
    auto dot = op_value.find('.');
    if (dot == std::string_view::npos) throw parse_error("filter", std::string(op_value));
    std::string_view op = op_value.substr(0, dot);
    std::string_view raw = op_value.substr(dot + 1);
    std::string sql;
    // IS takes a keyword and not a parameter, so the SQL word is picked from a fixed list. The
    // negation goes inside as IS NOT, which is why this branch returns before the general NOT
    // below.
    if (op == "is") {
      static const std::vector<std::pair<std::string_view, std::string_view>> kinds = {
          {"null", "NULL"}, {"true", "TRUE"}, {"false", "FALSE"}, {"unknown", "UNKNOWN"}};
      auto it = std::find_if(kinds.begin(), kinds.end(), [&](const auto& k) { return k.first == raw; });
      if (it == kinds.end()) throw parse_error("filter", "is." + std::string(raw));
      sql = col + (negate ? " IS NOT " : " IS ") + std::string(it->second);
      return sql;
    }
    if (op == "in") {
      if (raw.size() < 2 || raw.front() != '(' || raw.back() != ')')
        throw parse_error("filter", "in. needs a list in parentheses");
      std::string list;
      std::string_view inner = raw.substr(1, raw.size() - 2);
      // SQL has no empty IN list, so the result is written as a constant.
      if (text::trim(inner).empty()) {
        sql = negate ? "TRUE" : "FALSE";  // nothing is in the empty list
        return sql;
      }
      for (auto item : split_top_level(inner, "filter")) {
        if (!list.empty()) list += ", ";
        // Each item gets its own parameter: in.(1,"a,b") becomes IN ($1, $2) with the values 1 and
        // a,b. Quotes are removed after the split, since they protect the comma during it.
        list += bind(unquote(text::trim(item)));
      }
      sql = col + " IN (" + list + ")";
    } else if (auto fts = text_search(op); !fts.first.empty()) {
      // Inside a logic tree the value shares its text with commas and parentheses, so quotes
      // around it are syntax and are removed. In a parameter of its own the quotes belong to the
      // value.
      std::string value = in_logic ? unquote(raw) : std::string(raw);
      const ColumnInfo& c = checked_column(table_, name);
      // The config is bound once and its number is used on both sides: fts(english).cat on a text
      // column "body" gives to_tsvector($1::regconfig, kov_target."body") @@
      // to_tsquery($1::regconfig, $2). A column that is already a tsvector is used as it is, and
      // the config then applies to the query alone.
      std::string config = fts.second.empty() ? "" : bind(std::string(fts.second)) + "::regconfig, ";
      std::string vector = c.type == kTsvectorOid ? col : "to_tsvector(" + config + col + ")";
      sql = vector + " @@ " + std::string(fts.first) + "(" + config + bind(std::move(value)) + ")";
    } else {
      // The SQL operator is taken from this table and never from the request; an operator missing
      // here is refused.
      static const std::vector<std::pair<std::string_view, std::string_view>> ops = {
          {"eq", "="},
          {"neq", "<>"},
          {"gt", ">"},
          {"gte", ">="},
          {"lt", "<"},
          {"lte", "<="},
          {"like", "LIKE"},
          {"ilike", "ILIKE"},
          {"match", "~"},
          {"imatch", "~*"},
          {"isdistinct", "IS DISTINCT FROM"},
          {"cs", "@>"},
          {"cd", "<@"},
          {"ov", "&&"}};
      auto it = std::find_if(ops.begin(), ops.end(), [&](const auto& o) { return o.first == op; });
      if (it == ops.end()) throw parse_error("filter", "unknown operator " + std::string(op));
      std::string value = in_logic ? unquote(raw) : std::string(raw);
      // PostgREST lets '*' stand for '%' in patterns, since '%' is awkward in a URL
      if (op == "like" || op == "ilike") std::replace(value.begin(), value.end(), '*', '%');
      sql = col + " " + std::string(it->second) + " " + bind(std::move(value));
    }
    // NOT of a null comparison is still null in SQL, so not.eq.5 leaves out rows where the column
    // is null, just as eq.5 does.
    return negate ? "NOT (" + sql + ")" : sql;
  }

  // The inside of and=(...) / or=(...): conditions and nested and(...), or(...), not.and(...).
  std::string logic(std::string_view body, bool is_or) {
    // Recurses through item for nested groups. Each condition gets its own parentheses, so an
    // inner OR cannot mix with an outer AND: "a.eq.1,or(b.eq.2,c.eq.3)" under and gives (a = $1)
    // AND ((b = $2) OR (c = $3)), with the columns written in full.
    std::string joined;
    for (auto part : split_top_level(body, "logic tree")) {
      part = text::trim(part);
      // This also refuses and=(), whose empty body splits into one empty part.
      if (part.empty()) throw parse_error("logic tree", "empty condition");
      if (!joined.empty()) joined += is_or ? " OR " : " AND ";
      joined += '(';
      joined += item(part);
      joined += ')';
    }
    return joined;
  }

  // A logic parameter's value, which must be wrapped in parentheses.
  std::string logic_param(std::string_view value, bool is_or, bool negate) {
    value = text::trim(value);
    if (value.size() < 2 || value.front() != '(' || value.back() != ')')
      throw parse_error("logic tree", "expected (...)");
    std::string sql = logic(value.substr(1, value.size() - 2), is_or);
    return negate ? "NOT (" + sql + ")" : sql;
  }

 private:
  std::string item(std::string_view part) {
    bool negate = false;
    std::string_view rest = part;
    if (starts_with(rest, "not.")) {
      negate = true;
      rest.remove_prefix(4);
    }
    for (std::string_view kind : {"and(", "or("}) {
      // kind includes the opening parenthesis, so the body runs from kind.size() up to the last
      // character, which is the closing one.
      if (starts_with(rest, kind) && rest.back() == ')') {
        std::string sql = logic(rest.substr(kind.size(), rest.size() - kind.size() - 1), kind == "or(");
        return negate ? "NOT (" + sql + ")" : sql;
      }
    }
    // Reads from part and not from rest: a leading "not." counts only before a group. A single
    // condition carries its negation after the column, as in "age.not.gt.5", and column handles
    // it.
    auto dot = part.find('.');
    if (dot == std::string_view::npos) throw parse_error("logic tree", std::string(part));
    return column(part.substr(0, dot), part.substr(dot + 1), true);
  }

  // The size is taken after the push, so it is the 1-based number of the value just added.
  std::string bind(std::string value) {
    params_.emplace_back(std::move(value));
    return "$" + std::to_string(params_.size());
  }

  const TableInfo& table_;
  std::vector<PgParam>& params_;
};

std::string where_clause(const TableInfo& table, const QueryParams& query, std::vector<PgParam>& params) {
  Conditions conditions(table, params);
  std::vector<std::string> parts;
  for (const auto& [key, value] : query) {
    if (key == "and" || key == "or") {
      parts.push_back(conditions.logic_param(value, key == "or", false));
    } else if (key == "not.and" || key == "not.or") {
      parts.push_back(conditions.logic_param(value, key == "not.or", true));
    } else if (!is_reserved_param(key)) {
      // Has to come after the branches above, because "not.and" and "not.or" contain a dot too.
      if (key.find('.') != std::string::npos)
        throw ApiError(400, "PGRST100", "failed to parse filter",
                       "filters on embedded resources (" + key + ") are not served by this gateway");
      parts.push_back(conditions.column(key, value, false));
    }
  }
  if (parts.empty()) return "";
  std::string sql = " WHERE ";
  // Each part is wrapped, since an or= group arrives here as bare conditions joined by OR: two
  // parts give WHERE (p1) AND (p2).
  for (std::size_t i = 0; i < parts.size(); ++i) sql += (i ? " AND (" : "(") + parts[i] + ")";
  return sql;
}

// The first occurrence wins when a key is repeated. Null means absent, which differs from present
// with an empty value; the pointer refers into query.
const std::string* find_param(const QueryParams& query, std::string_view key) {
  for (const auto& [k, v] : query)
    if (k == key) return &v;
  return nullptr;
}

// The position of an alias's colon ("code:sku"), not a cast's ("price::text"); npos when none.
std::size_t alias_colon(std::string_view item) {
  // Stops at the first parenthesis, so a colon inside an embedded select is not taken for an alias
  // of the whole item. "code:price::text" gives 4, since the first colon is followed by a letter.
  for (std::size_t i = 0; i < item.size() && item[i] != '('; ++i) {
    if (item[i] != ':') continue;
    return i + 1 < item.size() && item[i + 1] == ':' ? std::string_view::npos : i;
  }
  return std::string_view::npos;
}

// A cast's type name, spliced into SQL, so only letters, digits, blanks, '_', a "(n[,m])" and "[]".
void check_cast(std::string_view type) {
  // The whole text has to match, so "text[]" and "double precision" pass, while a quote, a
  // semicolon or an operator is refused. Whether the type exists is left to the database.
  static const std::regex shape(R"([A-Za-z_][A-Za-z0-9_ ]*(\(\d+(,\d+)?\))?(\[\])?)");
  if (!std::regex_match(type.begin(), type.end(), shape))
    throw parse_error("select", "cast to " + std::string(type));
}

// The select list of a table read under `alias`: columns, "*", "alias:column", "column::type", and
// embedded resources along a foreign key ("category(name)", "store!fk_name(*)"), which nest.
class Selection {
 public:
  // The catalogue may be null; plain columns still work then, and an embedded resource is answered
  // as having no relationship.
  explicit Selection(const Catalogue* catalogue) : catalogue_(catalogue) {}

  std::string list(const TableInfo& table, std::string_view select, const std::string& alias) {
    select = text::trim(select);
    // This also makes "category()" select all columns of the embedded table.
    if (select.empty()) select = "*";
    std::string list;
    for (auto part : split_top_level(select, "select")) {
      part = text::trim(part);
      if (part.empty()) throw parse_error("select", "empty item");
      std::string name;
      // The alias is cut off first, because the tests below look at the end of the item or at the
      // item as a whole.
      if (auto colon = alias_colon(part); colon != std::string_view::npos) {
        name = std::string(text::trim(part.substr(0, colon)));
        part = text::trim(part.substr(colon + 1));
        if (name.empty() || part.empty()) throw parse_error("select", "empty alias or column");
      }
      list += list.empty() ? "" : ", ";
      if (part.back() == ')') {
        list += embed(table, part, name, alias);
      } else if (part == "*") {
        if (!name.empty()) throw parse_error("select", "an alias of *");
        list += alias + ".*";
      } else {
        if (part.find("->") != std::string_view::npos)
          throw ApiError(400, "PGRST100", "failed to parse select",
                         "JSON paths (" + std::string(part) + ") are not served by this gateway");
        std::string_view cast;
        // The cast is cut off before the column check, so that for "price::text" only "price" is
        // looked up.
        if (auto cc = part.find("::"); cc != std::string_view::npos) {
          cast = text::trim(part.substr(cc + 2));
          part = text::trim(part.substr(0, cc));
          check_cast(cast);
        }
        // The SQL uses the name found in the table's own data, after any quotes of the client have
        // been removed.
        const ColumnInfo& c = checked_column(table, unquote(part));
        std::string item = alias + "." + text::quote_identifier(c.name);
        if (!cast.empty()) item = "CAST(" + item + " AS " + std::string(cast) + ")";
        // The output column's name becomes the key in the JSON row, so a cast column is given its
        // own name explicitly when there is no alias.
        if (!name.empty() || !cast.empty())
          item += " AS " + text::quote_identifier(name.empty() ? c.name : name);
        list += item;
      }
    }
    return list;
  }

 private:
  // "target[!hint...](select)": a to-one relation gives an object (or null), a to-many one a list.
  std::string embed(const TableInfo& table, std::string_view part, const std::string& name,
                    const std::string& outer) {
    auto open = part.find('(');
    if (open == std::string_view::npos || open == 0) throw parse_error("select", std::string(part));
    std::string_view head = text::trim(part.substr(0, open));
    // list calls this only for a part ending in ')', so dropping that last character leaves
    // exactly the inner select.
    std::string_view inner = part.substr(open + 1, part.size() - open - 2);
    std::vector<std::string_view> hints;
    std::string_view target = head;
    if (auto bang = head.find('!'); bang != std::string_view::npos) {
      target = head.substr(0, bang);
      // "store!fk_name!left" gives the target "store" and the hints "fk_name" and "left". Without
      // a further '!' substr runs to the end, and the loop stops after that hint.
      for (auto rest = head.substr(bang + 1);;) {
        auto next = rest.find('!');
        hints.push_back(rest.substr(0, next));
        if (next == std::string_view::npos) break;
        rest = rest.substr(next + 1);
      }
    }
    // Used both for an unknown target and for a target that no foreign key connects, so the two
    // get the same answer.
    auto no_relation = [&] {
      return ApiError(400, "PGRST200",
                      "Could not find a relationship between '" + table.name + "' and '" +
                          std::string(target) + "' in the schema cache");
    };
    // A null catalogue leaves other null and throws on the next line, so the catalogue can be
    // dereferenced after that.
    const TableInfo* other = catalogue_ ? catalogue_->table(target) : nullptr;
    if (!other) throw no_relation();
    struct Found {
      const ForeignKey* key;
      bool to_one;  // the outer table holds the key
    };
    std::vector<Found> found;
    // Looks for keys in both directions. A key from a table to itself fits the first branch and is
    // therefore read as to-one.
    for (const auto& fk : catalogue_->foreign_keys()) {
      if (fk.table == table.name && fk.ref_table == other->name) {
        found.push_back({&fk, true});
      } else if (fk.table == other->name && fk.ref_table == table.name) {
        found.push_back({&fk, false});
      }
    }
    for (auto hint : hints) {
      // "left" needs no filtering: the embedded rows come from a subquery in the select list,
      // which keeps the outer row even when nothing matches.
      if (hint == "left") continue;
      if (hint == "inner")
        throw ApiError(400, "PGRST100", "failed to parse select",
                       "!inner embedding is not served by this gateway");
      // Each remaining hint has to match the constraint's name or the column of a single-column
      // key; candidates that fail any hint drop out.
      std::erase_if(found, [&](const Found& f) {
        return f.key->name != hint && !(f.key->columns.size() == 1 && f.key->columns[0] == hint);
      });
    }
    if (found.empty()) throw no_relation();
    if (found.size() > 1)
      throw ApiError(300, "PGRST201",
                     "Could not embed because more than one relationship was found for '" + table.name +
                         "' and '" + std::string(target) + "'",
                     {}, "Try naming the foreign key: '" + std::string(target) + "!<constraint name>'");
    const Found& f = found.front();
    // Both names are stored before list is called below, because nested embeds raise the counter.
    // In "category(name,parent(id))" the outer one uses kov_e1 and the inner one kov_e2, so the
    // inner condition can refer to kov_e1.
    std::string alias = "kov_e" + std::to_string(++embedded_);
    std::string row = "kov_r" + std::to_string(embedded_);
    std::string on;
    for (std::size_t i = 0; i < f.key->columns.size(); ++i) {
      // "mine" is the column on the embedded side and "theirs" the one on the outer side. If
      // products.category_id refers to categories.id, embedding categories in products gives
      // kov_e1."id" = kov_target."category_id". A key of several columns is joined pair by pair.
      const std::string& mine = f.to_one ? f.key->ref_columns[i] : f.key->columns[i];
      const std::string& theirs = f.to_one ? f.key->columns[i] : f.key->ref_columns[i];
      on += (on.empty() ? "" : " AND ") + alias + "." + text::quote_identifier(mine) + " = " + outer + "." +
            text::quote_identifier(theirs);
    }
    std::string source = "SELECT " + list(*other, inner, alias) + " FROM public." +
                         text::quote_identifier(other->name) + " AS " + alias + " WHERE " + on;
    // A to-one key refers to unique columns, so the scalar subquery finds at most one row, and
    // none gives null. json_agg over no rows is null as well, so a to-many relation turns that
    // into an empty list.
    std::string value = f.to_one ? "(SELECT to_json(" + row + ") FROM (" + source + ") AS " + row + ")"
                                 : "(SELECT coalesce(json_agg(" + row + "), '[]'::json) FROM (" + source +
                                       ") AS " + row + ")";
    return value + " AS " + text::quote_identifier(name.empty() ? std::string(target) : name);
  }

  const Catalogue* catalogue_;
  int embedded_ = 0;
};

std::string select_list(const TableInfo& table, const QueryParams& query, const Catalogue* catalogue) {
  const std::string* select = find_param(query, "select");
  // A new Selection for each statement starts the alias numbering again at 1.
  return Selection(catalogue).list(table, select ? std::string_view(*select) : "*", kTarget);
}

std::string order_clause(const TableInfo& table, const QueryParams& query) {
  const std::string* order = find_param(query, "order");
  if (!order || text::trim(*order).empty()) return "";
  std::string sql;
  for (auto part : split_top_level(*order, "order")) {
    part = text::trim(part);
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // Runs one step past the end so that the last piece is stored too. There is therefore always a
    // pieces[0], which for an empty part is empty and fails the column check.
    for (std::size_t i = 0; i <= part.size(); ++i) {
      if (i == part.size() || part[i] == '.') {
        pieces.push_back(part.substr(start, i - start));
        start = i + 1;
      }
    }
    // "price.desc.nullslast" becomes kov_target."price" DESC NULLS LAST; the words come from the
    // branches below and not from the request.
    std::string item = target_column(checked_column(table, pieces[0]).name);
    for (std::size_t i = 1; i < pieces.size(); ++i) {
      if (pieces[i] == "asc") {
        item += " ASC";
      } else if (pieces[i] == "desc") {
        item += " DESC";
      } else if (pieces[i] == "nullsfirst") {
        item += " NULLS FIRST";
      } else if (pieces[i] == "nullslast") {
        item += " NULLS LAST";
      } else {
        throw parse_error("order", std::string(part));
      }
    }
    sql += (sql.empty() ? " ORDER BY " : ", ") + item;
  }
  return sql;
}

// The key has to be present, since the pointer is used without a test; callers look it up first.
// At most 18 digits are accepted, which fit in a long long, so stoll cannot overflow. Signs and
// blanks are refused.
long long whole_number(const QueryParams& query, std::string_view key) {
  const std::string* value = find_param(query, key);
  if (value->empty() || value->size() > 18 || !std::all_of(value->begin(), value->end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
      }))
    throw parse_error(std::string(key), *value);
  return std::stoll(*value);
}

std::string window_clause(const Window& window, std::vector<PgParam>& params) {
  std::string sql;
  // Tests for presence and not for the value, so a limit of 0 is written as LIMIT 0 and returns no
  // rows.
  if (window.limit) {
    params.emplace_back(std::to_string(*window.limit));
    sql += " LIMIT $" + std::to_string(params.size()) + "::bigint";
  }
  if (window.offset > 0) {
    params.emplace_back(std::to_string(window.offset));
    sql += " OFFSET $" + std::to_string(params.size()) + "::bigint";
  }
  return sql;
}

// The answer of a table request: its rows as a JSON list and how many there are.
std::string aggregate(const std::string& source, const std::string& more_columns = "") {
  // json_agg gives null for no rows, so coalesce makes it an empty list. Any extra columns follow
  // the text and the count, as third and later.
  return "SELECT coalesce(json_agg(kov_row), '[]'::json)::text, count(*)" + more_columns + " FROM (" +
         source + ") AS kov_row";
}

// The written rows, shaped by the request's select list.
std::string written(const TableInfo& table, const QueryParams& query, const Catalogue* catalogue) {
  // The CTE takes the alias that the table has in reads, so the select list and its embeds work on
  // the written rows unchanged.
  return aggregate("SELECT " + select_list(table, query, catalogue) + " FROM kov_written AS " + kTarget);
}

// Writes take no range: the stand-in would otherwise change rows the request did not mean.
void refuse_write_window(const QueryParams& query) {
  if (find_param(query, "limit") || find_param(query, "offset"))
    throw ApiError(400, "PGRST100", "failed to parse limit",
                   "limit and offset on writes are not served by this gateway");
}

// The keys of an insert body's rows, in first-seen order, each a checked column.
std::vector<std::string> body_columns(const TableInfo& table, const json& rows) {
  // Rows may have different keys and the result is their union: {"a":1} and {"b":2} give a and b.
  // Each key is checked once, when it is first seen.
  std::vector<std::string> columns;
  std::set<std::string> seen;
  for (const auto& row : rows) {
    if (!row.is_object()) throw ApiError(400, "PGRST102", "All rows must be JSON objects");
    for (const auto& [key, value] : row.items()) {
      if (seen.insert(key).second) {
        checked_column(table, key);
        columns.push_back(key);
      }
    }
  }
  return columns;
}

std::string joined_columns(const std::vector<std::string>& columns) {
  std::string list;
  for (const auto& c : columns) list += (list.empty() ? "" : ", ") + text::quote_identifier(c);
  return list;
}

}  // namespace

nlohmann::json ApiError::body() const {
  // Empty details and hints are sent as null, so the object has the same four keys for every
  // error.
  return {{"code", code_},
          {"message", what()},
          {"details", details_.empty() ? json(nullptr) : json(details_)},
          {"hint", hint_.empty() ? json(nullptr) : json(hint_)}};
}

ApiError unknown_column(std::string_view table, std::string_view column) {
  return ApiError(400, "PGRST204",
                  "Could not find the '" + std::string(column) + "' column of '" + std::string(table) +
                      "' in the schema cache");
}

namespace {

// '+' is a blank as in any form-encoded query: clients that build queries with URLSearchParams write
// blanks so; a plus sign ("+00:00" offsets) comes as %2B.
std::string percent_decode(std::string_view s) {
  try {
    return crypto::percent_decode(s, true);
  } catch (const std::invalid_argument&) {
    // Turns the decoder's exception into a client error with status 400.
    throw ApiError(400, "PGRST100", "malformed percent-encoding in the query string");
  }
}

}  // namespace

// Keeps the pairs in order and keeps repeated keys, which where_clause needs for several filters
// on one column.
QueryParams parse_query(std::string_view query) {
  QueryParams params;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    if (!pair.empty()) {
      // The text is split before it is decoded, so an encoded %26 or %3D stays part of the data.
      // Only the first '=' counts: "a=b=c" gives the value "b=c", and a pair without '=' gets an
      // empty value.
      auto eq = pair.find('=');
      std::string key = percent_decode(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1));
      // Checked after decoding, since percent-encoding can produce any byte.
      if (!text::is_valid_utf8(key) || !text::is_valid_utf8(value))
        throw ApiError(400, "PGRST100", "failed to parse query string",
                       "The query string is not valid UTF-8");
      params.emplace_back(std::move(key), std::move(value));
    }
    start = end + 1;
  }
  return params;
}

// Unknown preferences are ignored, and of two that contradict each other the later one wins.
// Unbalanced quotes or parentheses in the header are still refused by the split.
Prefer parse_prefer(std::string_view header) {
  Prefer prefer;
  for (auto part : split_top_level(header, "Prefer header")) {
    part = text::trim(part);
    if (part == "resolution=merge-duplicates") prefer.resolution = Resolution::merge_duplicates;
    if (part == "resolution=ignore-duplicates") prefer.resolution = Resolution::ignore_duplicates;
    if (part == "return=representation") prefer.representation = true;
    if (part == "return=minimal" || part == "return=headers-only") prefer.representation = false;
    if (part == "count=exact" || part == "count=planned" || part == "count=estimated") prefer.count = true;
    if (part == "missing=default") prefer.missing_default = true;
  }
  return prefer;
}

Window window_of(const QueryParams& query, std::string_view range, std::string_view range_unit) {
  Window window;
  if (find_param(query, "offset")) window.offset = whole_number(query, "offset");
  if (find_param(query, "limit")) window.limit = whole_number(query, "limit");
  range = text::trim(range);
  // A range in another unit, or not of the form "first-[last]", is not ours: PostgREST ignores it too.
  static const std::regex items(R"((\d{1,18})-(\d{0,18}))");
  std::match_results<std::string_view::const_iterator> m;
  // The match is the last test, so m is filled whenever the code goes on past the return.
  if (range.empty() || !(range_unit.empty() || text::trim(range_unit) == "items") ||
      !std::regex_match(range.begin(), range.end(), m, items))
    return window;
  long long first = std::stoll(m.str(1));
  std::optional<long long> last;
  // Without a last number, as in "5-", the range is open and only the query's limit can end it.
  if (m.length(2) > 0) last = std::stoll(m.str(2));
  if (last && *last < first) throw ApiError(416, "PGRST103", "Requested range not satisfiable");
  // the query's own window, narrowed by the header's
  long long start = std::max(window.offset, first);
  std::optional<long long> end;
  // Ends are inclusive, so a limit of 0 gives an end before the start. Both numbers have at most
  // 18 digits, so the sum cannot overflow.
  if (window.limit) end = window.offset + *window.limit - 1;
  if (last) end = end ? std::min(*end, *last) : *last;
  window.offset = start;
  // Windows that do not overlap give a negative length, which is raised to 0: limit=10 with the
  // range 20-30 has start 20 and end 9, so no rows are returned.
  window.limit = end ? std::optional<long long>(std::max(0LL, *end - start + 1)) : std::nullopt;
  return window;
}

Statement build_select(const TableInfo& table, const QueryParams& query, const Catalogue* catalogue,
                       const std::optional<Window>& window, bool count) {
  Statement st;
  std::string from = " FROM " + qualified(table) + " AS " + kTarget;
  // Kept as text of its own because the count below repeats it; the same $n numbers then refer to
  // the same values and nothing is bound twice.
  std::string where = where_clause(table, query, st.params);
  std::string sql = "SELECT " + select_list(table, query, catalogue) + from + where;
  sql += order_clause(table, query);
  // Without a window from the caller, only limit and offset of the query apply and no range header
  // is considered.
  sql += window_clause(window ? *window : window_of(query, "", ""), st.params);
  // a count runs the same conditions with the same bound values, without the window
  st.counted = count;
  st.sql = aggregate(
      sql, count ? ", (SELECT count(*) FROM " + qualified(table) + " AS " + kTarget + where + ")" : "");
  return st;
}

Statement build_insert(const TableInfo& table, const QueryParams& query, const json& body,
                       const Prefer& prefer, const Catalogue* catalogue) {
  // A single object is treated as a list of one, so the rest deals only with lists.
  json rows = body.is_array() ? body : json::array({body});
  if (!body.is_array() && !body.is_object()) throw ApiError(400, "PGRST102", "Empty or invalid json");
  Statement st;
  // There is nothing to insert, so the statement just returns an empty list and a count of 0, in
  // the two columns that aggregate would give.
  if (rows.empty()) {
    st.sql = "SELECT '[]', 0";
    return st;
  }
  std::vector<std::string> columns;
  if (const std::string* listed = find_param(query, "columns")) {
    // only the listed columns are written; other keys of the body are left out, as PostgREST does
    for (const auto& row : rows)
      if (!row.is_object()) throw ApiError(400, "PGRST102", "All rows must be JSON objects");
    // names may come double-quoted, as browser clients send them
    for (auto part : split_top_level(*listed, "columns"))
      columns.push_back(checked_column(table, unquote(text::trim(part))).name);
  } else {
    columns = body_columns(table, rows);
  }
  // Reached by a body such as [{}], whose rows name no column.
  if (columns.empty()) throw ApiError(400, "PGRST102", "Rows without columns");
  std::string list = joined_columns(columns);
  std::string conflict;
  if (prefer.resolution != Resolution::none) {
    std::vector<std::string> keys;
    if (const std::string* on_conflict = find_param(query, "on_conflict");
        on_conflict && !on_conflict->empty()) {
      for (auto part : split_top_level(*on_conflict, "on_conflict"))
        keys.push_back(checked_column(table, unquote(text::trim(part))).name);
    } else {
      // Without on_conflict the primary key decides what counts as a duplicate.
      keys = table.primary_key;
    }
    if (keys.empty()) throw ApiError(400, "PGRST100", "on_conflict names no column and the table has no key");
    conflict = " ON CONFLICT (" + joined_columns(keys) + ") DO ";
    std::string set;
    if (prefer.resolution == Resolution::merge_duplicates) {
      for (const auto& c : columns) {
        // The key columns are equal on both sides of a conflict and are not set again. With the
        // key id and the body keys id and name, this gives DO UPDATE SET "name" = EXCLUDED."name".
        if (std::find(keys.begin(), keys.end(), c) != keys.end()) continue;
        set += (set.empty() ? "" : ", ") + text::quote_identifier(c) + " = EXCLUDED." +
               text::quote_identifier(c);
      }
    }
    // The set is empty when duplicates are to be ignored, and also when a merge has only key
    // columns; in both cases the existing row stays as it is.
    conflict += set.empty() ? "NOTHING" : "UPDATE SET " + set;
  }
  // Has to be the first parameter, because both sources below refer to the body as $1.
  st.params.emplace_back(rows.dump());
  std::string source;
  if (prefer.missing_default) {
    // A key the row lacks takes the column's default (the database's own expression), not null.
    std::string values;
    // The jsonb operator ? tests whether the key is there and not its value, so an explicit null
    // in the body is written as null and only a missing key gets the default. The key is bound,
    // while the default expression comes from the table's own data.
    for (const auto& c : columns) {
      st.params.emplace_back(c);
      const std::string& fallback = checked_column(table, c).default_sql;
      values += (values.empty() ? "" : ", ") + std::string("CASE WHEN kov_in.j ? $") +
                std::to_string(st.params.size()) + " THEN kov_p." + text::quote_identifier(c) + " ELSE " +
                (fallback.empty() ? "NULL" : fallback) + " END";
    }
    // The ordinality numbers the body's elements, and sorting by it inserts the rows in the order
    // in which they were sent.
    source = "SELECT " + values + " FROM jsonb_array_elements($1::jsonb) WITH ORDINALITY AS kov_in(j, n), " +
             "LATERAL jsonb_populate_record(NULL::" + qualified(table) +
             ", kov_in.j) AS kov_p ORDER BY kov_in.n";
  } else {
    // Here a key that a row lacks becomes null, because the rows are filled from a null base
    // record.
    source = "SELECT " + list + " FROM jsonb_populate_recordset(NULL::" + qualified(table) + ", $1::jsonb)";
  }
  // RETURNING leaves out rows skipped by DO NOTHING, so they appear neither in the answer nor in
  // its count.
  st.sql = "WITH kov_written AS (INSERT INTO " + qualified(table) + " AS " + kTarget + " (" + list + ") " +
           source + conflict + " RETURNING " + kTarget + ".*) " + written(table, query, catalogue);
  return st;
}

Statement build_update(const TableInfo& table, const QueryParams& query, const json& body,
                       const Catalogue* catalogue) {
  if (!body.is_object() || body.empty()) throw ApiError(400, "PGRST102", "Empty or invalid json");
  refuse_write_window(query);
  // Only columns named in the body are set. The record built from it has null for the others, so
  // setting them as well would erase data.
  auto columns = body_columns(table, json::array({body}));
  Statement st;
  // The body is $1 in the text below, so it is pushed before where_clause binds its values from $2
  // on.
  st.params.emplace_back(body.dump());
  std::string set;
  for (const auto& c : columns)
    set += (set.empty() ? "" : ", ") + text::quote_identifier(c) + " = kov_new." + text::quote_identifier(c);
  std::string sql = "UPDATE " + qualified(table) + " AS " + kTarget + " SET " + set +
                    " FROM jsonb_populate_record(NULL::" + qualified(table) + ", $1::jsonb) AS kov_new";
  sql += where_clause(table, query, st.params);
  st.sql =
      "WITH kov_written AS (" + sql + " RETURNING " + kTarget + ".*) " + written(table, query, catalogue);
  return st;
}

Statement build_delete(const TableInfo& table, const QueryParams& query, const Catalogue* catalogue) {
  refuse_write_window(query);
  Statement st;
  std::string sql =
      "DELETE FROM " + qualified(table) + " AS " + kTarget + where_clause(table, query, st.params);
  // The deleted rows live on in the CTE, so they can still be returned in the shape the request
  // selects.
  st.sql =
      "WITH kov_written AS (" + sql + " RETURNING " + kTarget + ".*) " + written(table, query, catalogue);
  return st;
}

const FunctionInfo& match_function(std::string_view name, const std::vector<const FunctionInfo*>& candidates,
                                   const json& args) {
  const FunctionInfo* best = nullptr;
  for (const FunctionInfo* f : candidates) {
    // A function fits if each given argument names one of its parameters and each parameter
    // without a default is given.
    bool fits = true;
    for (const auto& [key, value] : args.items()) {
      if (std::none_of(f->args.begin(), f->args.end(), [&](const FunctionArg& a) { return a.name == key; }))
        fits = false;
    }
    for (const auto& a : f->args) {
      // A parameter with neither name nor default rules the function out, since arguments are
      // passed by name.
      if (!a.has_default && (a.name.empty() || !args.contains(a.name))) fits = false;
    }
    // The fewest parameters win: for the argument a, f(a) is preferred to f(a, b DEFAULT ...). On
    // a tie the earlier candidate stays.
    if (fits && (!best || f->args.size() < best->args.size())) best = f;
  }
  if (!best) {
    std::string keys;
    for (const auto& [key, value] : args.items()) keys += (keys.empty() ? "" : ", ") + key;
    throw ApiError(
        404, "PGRST202",
        "Could not find the function public." + std::string(name) + "(" + keys + ") in the schema cache");
  }
  return *best;
}

Statement build_call(const FunctionInfo& function, const json& args, bool as_text) {
  Statement st;
  std::string call_args;
  for (const auto& a : function.args) {
    // An argument not given is left out of the call, so the function's own default applies.
    if (!args.contains(a.name)) continue;
    const json& value = args.at(a.name);
    // Tested first, so a JSON null becomes an SQL null for json parameters too, and not the JSON
    // value null.
    if (value.is_null()) {
      st.params.emplace_back(std::nullopt);
    } else if (as_text && value.is_string()) {
      st.params.emplace_back(value.get<std::string>());
    } else if (a.type == kJsonOid || a.type == kJsonbOid) {
      st.params.emplace_back(value.dump());
    } else if (value.is_string()) {
      st.params.emplace_back(value.get<std::string>());
    } else if (value.is_primitive()) {
      st.params.emplace_back(value.dump());
    } else {
      throw ApiError(400, "22P02", "argument " + a.name + " takes no JSON list or object");
    }
    // Grows in step with params, so types[i] is the type of $i+1.
    st.types.push_back(a.type);
    // Arguments are passed by name, so their order does not matter and those with defaults can be
    // missing anywhere.
    call_args += (call_args.empty() ? "" : ", ") + text::quote_identifier(a.name) + " => $" +
                 std::to_string(st.params.size());
  }
  std::string call = "public." + text::quote_identifier(function.name) + "(" + call_args + ")";
  // Asked first, so a set is always collected into a list, whatever its row type.
  if (function.returns_set) {
    st.sql = "SELECT coalesce(json_agg(kov_row), '[]'::json)::text FROM " + call + " AS kov_row";
  } else if (function.return_type == kVoidOid) {
    st.sql = "SELECT " + call;
    // Tells the caller that there is no JSON text to read from the result.
    st.void_result = true;
  } else {
    st.sql = "SELECT to_json(" + call + ")::text";
  }
  return st;
}

int status_for_sqlstate(std::string_view s) {
  // The first two characters of an SQLSTATE are its class. Single codes are tested before their
  // classes: 23505 gives 409 while the rest of class 23 gives 400, and 57014 gives 504 while the
  // rest of class 57 gives 503. Moving the class tests up would change those answers.
  auto cls = s.substr(0, 2);
  if (s == "23503" || s == "23505") return 409;
  if (s == "42883" || s == "42P01" || s == "P0002") return 404;
  if (s == "42501") return 403;  // a policy or grant refused a request whose key was valid
  if (s == "25006") return 405;  // a write in a read-only (GET) request
  if (s == "57014") return 504;
  if (cls == "08" || cls == "53" || cls == "57") return 503;
  if (cls == "22" || cls == "23" || cls == "42" || s == "P0001") return 400;
  if (cls == "40") return 409;
  if (cls == "28" || cls == "0L" || cls == "0P") return 403;
  // A code that no test above knows counts as a server error.
  return 500;
}

}  // namespace kov::cloud
