// Every value of a request that names a record, walked from the application's own table of them: each is
// sent a key that names nothing, malformed values and a record of another store, signed in as the store's
// owner. No answer may be a server error; another store's record is answered exactly as a key that names
// nothing, and writes nothing more; a route that answers JSON refuses in JSON; no refusal shows a web
// framework's text. Every rule argument of every rule must be in the table, so a new route is not left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/factory.h"
#include "models/catalogue.h"
#include "models/tenancy.h"
#include "platform/web/app.h"
#include "platform/web/url_codec.h"
#include "routes/common/named_records.h"
#include "seed/seed_store.h"
#include "support/till_rows.h"
#include "support/till_test.h"

namespace kov {
namespace {

using web::Json;
using web::Place;

constexpr const char* kStore = "a1f0c2d4-0000-4000-8000-00000000a001";
constexpr const char* kOtherStore = "b2e1d3c5-0000-4000-8000-00000000b002";
constexpr const char* kBranch = "a1f0c2d4-0000-4000-8000-00000000a0b1";
constexpr const char* kNothing = "3f1c2b9e-7a4d-4e8b-9c21-5d6e7f8a9b0c";

// The blueprints whose rows each test case walks; a blueprint missing here fails EveryBlueprintIsWalked.
const std::vector<std::string>& walked_blueprints() {
  static const std::vector<std::string> names = {"auth",    "backup",   "customer", "dashboard", "finance",
                                                 "inventory", "network", "owner",    "portal",    "pos",
                                                 "sales",   "sync",     "user"};
  return names;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string replace_all(std::string text, const std::string& what, const std::string& with) {
  if (what.empty()) return text;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// The argument names of a rule, in order: "<string:sale_uuid>" gives "sale_uuid".
std::vector<std::string> rule_arguments(const std::string& rule) {
  std::vector<std::string> out;
  static const std::regex argument("<(?:[a-z]+:)?([A-Za-z_][A-Za-z0-9_]*)>");
  for (auto it = std::sregex_iterator(rule.begin(), rule.end(), argument); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

std::string fill_rule(const std::string& rule, const std::map<std::string, std::string>& values) {
  std::string out;
  static const std::regex argument("<(?:[a-z]+:)?([A-Za-z_][A-Za-z0-9_]*)>");
  std::size_t last = 0;
  for (auto it = std::sregex_iterator(rule.begin(), rule.end(), argument); it != std::sregex_iterator(); ++it) {
    out += rule.substr(last, it->position() - last);
    out += web::url_quote(values.at((*it)[1]), "");
    last = it->position() + it->length();
  }
  return out + rule.substr(last);
}

// One value to send: its text (for a path, query or form) and its JSON form.
struct Sent {
  std::string label;
  std::string text;
  Json json;
  bool repeated = false;   // a form or query field sent twice: a list
  bool in_path = true;     // whether it can stand in a URL path at all
  bool holds_nul = false;  // a NUL in a path is refused by the web layer before any route
};

std::vector<Sent> malformed_values() {
  const std::string nul_text = std::string("'\"") + '\0' + "x";
  return {
      {"abc", "abc", "abc"},
      {"empty", "", "", false, false},
      {"long", std::string(2000, 'x'), std::string(2000, 'x')},
      {"quote and NUL", nul_text, nul_text, false, true, true},
      {"number", "42", 42},
      {"list", kNothing, Json::array({kNothing}), true, false},
      {"null", "null", nullptr},
  };
}

struct Answer {
  int status = 0;
  std::string mimetype;
  std::string location;
  std::string text;  // the body, or the flashes a redirect leads to
  std::map<std::string, std::int64_t> written;
};

class NamedRecords : public testing::TillTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    options_ = till_.testing_options();
    orm::Session s = db();
    s.add(models::Store::create({{"uuid", kStore}, {"name", "Corner Shop"}}));
    testing::add_branch(s, kBranch, kStore, "Main", true);
    s.commit();
    testing::add_active_device(app(), s, kStore, kBranch, "perm-own", "key-own");
    auto owner = testing::new_user("owner", "pass-word", "owner", kStore);
    s.add(owner);
    s.commit();
    owner_uuid_ = owner->uuid;
    bench::SeedCounts counts;
    counts.products = 3;
    counts.customers = 2;
    counts.sales = 3;
    counts.purchases = 2;
    counts.expenses = 2;
    bench::seed_store([this] { return db(); }, counts, owner_uuid_);
    ASSERT_EQ(testing::post_login(client(), "owner", "pass-word").status, 302);
    seed_every_kind();
  }

  // A row of each kind the check looks up in the own store (seeded, or the smallest row the table
  // takes), and a copy of it in another store under a new key.
  void seed_every_kind() {
    orm::Session s = db();
    std::set<std::string> kinds;
    for (const auto& named : app().named_records()) kinds.insert(named.kind);
    // The other store first: the other rows' store keys name it.
    const std::string store_table = routes::common::table_of_kind(routes::common::kinds::store);
    own_[routes::common::kinds::store] = kStore;
    other_[routes::common::kinds::store] = copy_to_other_store(s, store_table, kStore, routes::common::kinds::store);
    for (const auto& kind : kinds) {
      if (kind == routes::common::kinds::store) continue;
      const std::string table = routes::common::table_of_kind(kind);
      if (table.empty()) continue;
      std::string own = first_own_row(s, table);
      if (own.empty()) own = insert_smallest_row(s, table);
      own_[kind] = own;
      other_[kind] = copy_to_other_store(s, table, own, kind);
    }
    s.commit();
  }

  std::string first_own_row(orm::Session& s, const std::string& table) {
    auto rows = s.execute("SELECT uuid FROM " + table + " WHERE store_uuid = :s ORDER BY rowid LIMIT 1",
                          {{"s", kStore}});
    return rows.empty() ? "" : rows.at(0).at(0).as_text();
  }

  struct ColumnFacts {
    std::string name, type;
    bool not_null = false, has_default = false;
  };
  std::vector<ColumnFacts> columns_of(orm::Session& s, const std::string& table) {
    std::vector<ColumnFacts> out;
    for (const auto& row : s.execute("PRAGMA table_info(" + table + ")"))
      out.push_back({row.at(1).as_text(), lower(row.at(2).as_text()), row.at(3).as_integer() != 0,
                     !row.at(4).is_null()});
    return out;
  }
  std::set<std::string> unique_columns(orm::Session& s, const std::string& table) {
    std::set<std::string> out;
    for (const auto& index : s.execute("PRAGMA index_list(" + table + ")")) {
      if (index.at(2).as_integer() == 0) continue;
      for (const auto& column : s.execute("PRAGMA index_info(" + index.at(1).as_text() + ")"))
        out.insert(column.at(2).as_text());
    }
    return out;
  }

  std::string insert_smallest_row(orm::Session& s, const std::string& table) {
    const std::string uuid = "a1f0c2d4-0000-4000-8000-" + std::string(12 - std::min<std::size_t>(12, table.size()), '0') +
                             table.substr(0, std::min<std::size_t>(12, table.size()));
    std::string names = "uuid, store_uuid", values = ":uuid, :store";
    orm::Params params = {{"uuid", uuid}, {"store", kStore}};
    // What the row names (a product, a sale) is a row of the own store already seeded.
    std::map<std::string, std::pair<std::string, std::string>> references;
    for (const auto& fk : s.execute("PRAGMA foreign_key_list(" + table + ")"))
      references[fk.at(3).as_text()] = {fk.at(2).as_text(), fk.at(4).is_null() ? "uuid" : fk.at(4).as_text()};
    int n = 0;
    for (const auto& c : columns_of(s, table)) {
      if (c.name == "uuid" || c.name == "store_uuid") continue;
      const auto reference = references.find(c.name);
      if (reference == references.end() && (!c.not_null || c.has_default)) continue;
      const std::string p = "p" + std::to_string(n++);
      names += ", " + c.name;
      values += ", :" + p;
      if (reference != references.end()) {
        const auto& [target, key] = reference->second;
        auto rows = s.execute("SELECT " + key + " FROM " + target + " ORDER BY rowid LIMIT 1");
        params.emplace_back(p, rows.empty() ? orm::Value() : rows.at(0).at(0));
      } else if (c.type.find("int") != std::string::npos || c.type.find("bool") != std::string::npos)
        params.emplace_back(p, orm::Value(std::int64_t{0}));
      else if (c.type.find("real") != std::string::npos || c.type.find("float") != std::string::npos ||
               c.type.find("numeric") != std::string::npos || c.type.find("decimal") != std::string::npos)
        params.emplace_back(p, orm::Value(0.0));
      else if (c.type.find("date") != std::string::npos || c.type.find("time") != std::string::npos)
        params.emplace_back(p, orm::Value(std::string("2026-01-01 00:00:00")));
      else
        params.emplace_back(p, orm::Value(c.name + " " + uuid));
    }
    s.execute("INSERT INTO " + table + " (" + names + ") VALUES (" + values + ")", params);
    return uuid;
  }

  // The row again under a new key in the other store; its unique texts get a suffix, so that it is a
  // record of its own and not a clash with the own store's.
  std::string copy_to_other_store(orm::Session& s, const std::string& table, const std::string& own,
                                  const std::string& kind) {
    const std::string uuid = kind == routes::common::kinds::store ? kOtherStore
                                                                   : "b2e1d3c5-" + own.substr(9);
    const std::set<std::string> unique = unique_columns(s, table);
    std::string names, select;
    for (const auto& c : columns_of(s, table)) {
      if (!names.empty()) names += ", ", select += ", ";
      names += c.name;
      if (c.name == "uuid")
        select += ":uuid";
      else if (c.name == "store_uuid")
        select += ":store";
      else if (unique.count(c.name) && c.type.find("char") != std::string::npos)
        select += "CASE WHEN " + c.name + " IS NULL THEN NULL ELSE " + c.name + " || '-other' END";
      else if (unique.count(c.name) && c.type.find("text") != std::string::npos)
        select += "CASE WHEN " + c.name + " IS NULL THEN NULL ELSE " + c.name + " || '-other' END";
      else
        select += c.name;
    }
    s.execute("INSERT INTO " + table + " (" + names + ") SELECT " + select + " FROM " + table + " WHERE uuid = :own",
              {{"uuid", uuid}, {"store", kOtherStore}, {"own", own}});
    return uuid;
  }

  std::map<std::string, std::int64_t> row_counts() {
    orm::Session s = db();
    std::map<std::string, std::int64_t> out;
    for (const auto& row : s.execute("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")) {
      const std::string table = row.at(0).as_text();
      out[table] = s.execute("SELECT COUNT(*) FROM " + table).at(0).at(0).as_integer();
    }
    return out;
  }

  // A value for a rule argument that the row does not test: a record of the own store of its kind.
  std::string good_value(const std::string& endpoint, const std::string& argument) {
    for (const web::NamedRecord* named : app().named_records_of(endpoint)) {
      if (named->place != Place::path || named->field != argument) continue;
      if (auto it = own_.find(named->kind); it != own_.end()) return it->second;
      if (named->kind == routes::common::kinds::cart_line) return "0";
      return kNothing;
    }
    return kNothing;
  }

  Answer send(const web::Rule& rule, const std::string& method, const web::NamedRecord& named, const Sent& value,
              const std::string& blank) {
    std::map<std::string, std::string> args;
    for (const auto& a : rule_arguments(rule.rule())) args[a] = good_value(named.endpoint, a);
    web::RequestOptions o;
    o.headers = {{"Accept", "text/html"}};
    switch (named.place) {
      case Place::path:
        args[named.field] = value.text;
        break;
      case Place::query:
        o.query.add(named.field, value.text);
        if (value.repeated) o.query.add(named.field, value.text);
        break;
      case Place::form:
        o.form.add(named.field, value.text);
        if (value.repeated) o.form.add(named.field, value.text);
        break;
      case Place::json: {
        const std::size_t brackets = named.field.find("[]");
        if (brackets == std::string::npos) {
          o.json = Json{{named.field, value.json}};
        } else {
          const std::string list = named.field.substr(0, brackets);
          const std::string member = named.field.size() > brackets + 3 ? named.field.substr(brackets + 3) : "";
          o.json = Json{{list, Json::array({member.empty() ? value.json : Json{{member, value.json}}})}};
        }
        o.headers = {{"Accept", "application/json"}};
        break;
      }
    }
    const auto before = row_counts();
    web::TestResponse r = client().open(method, fill_rule(rule.rule(), args), o);
    Answer a;
    a.status = r.status;
    a.mimetype = r.content_type().substr(0, r.content_type().find(';'));
    a.location = replace_all(r.location(), blank, "");
    // What the person reads of a refusal: a JSON answer or an error page whole, else the flashes of
    // the page (a page's own scripts carry sentences for other failures).
    a.text = r.body;
    if (r.status >= 300 && r.status < 400 && !r.location().empty())
      a.text = testing::flashes(client(), r).dump();
    else if (r.status < 300 && !r.templates.empty())
      a.text = r.templates.back().context["session"].value("_flashes", Json::array()).dump();
    a.text = replace_all(a.text, blank, "");
    const auto after = row_counts();
    for (const auto& [table, n] : after) {
      const std::int64_t was = before.count(table) ? before.at(table) : 0;
      if (n != was) a.written[table] = n - was;
    }
    return a;
  }

  std::string owner_uuid_;
  std::map<std::string, std::string> own_, other_;
};

std::vector<std::string> methods_for(const web::Rule& rule, Place place) {
  std::vector<std::string> out;
  for (const auto& m : rule.methods()) {
    if (m == "HEAD" || m == "OPTIONS") continue;
    if ((place == Place::form || place == Place::json) && m == "GET") continue;
    if (place == Place::query && m != "GET" && rule.methods().count("GET")) continue;
    out.push_back(m);
  }
  return out;
}

void expect_shop_words(const std::string& where, const Answer& a) {
  const std::string text = lower(a.text);
  for (const char* words : {"internal error", "could not be saved", "the requested url was not found on the server"})
    EXPECT_EQ(text.find(words), std::string::npos) << where << " shows \"" << words << "\": " << a.text.substr(0, 300);
}

TEST_P(NamedRecords, AnswerEveryValueInTheShopsWords) {
  const std::string blueprint = GetParam();
  int walked = 0;
  for (const auto& named : app().named_records()) {
    if (named.endpoint.substr(0, named.endpoint.find('.')) != blueprint) continue;
    const bool json_route = app().answers_json(named.endpoint);
    for (const auto& rule : app().url_map().rules()) {
      if (rule->endpoint() != named.endpoint) continue;
      for (const auto& method : methods_for(*rule, named.place)) {
        ++walked;
        const std::string where = method + " " + rule->rule() + " " + std::string(web::place_name(named.place)) +
                                  " " + named.field;
        std::vector<Sent> values = malformed_values();
        values.push_back({"unknown uuid", kNothing, kNothing});
        for (const auto& value : values) {
          if (named.place == Place::path && !value.in_path) continue;
          const Answer a = send(*rule, method, named, value, kNothing);
          const std::string what = where + " given " + value.label;
          EXPECT_LT(a.status, 500) << what << ": " << a.text.substr(0, 300);
          if (json_route && !(named.place == Place::path && value.holds_nul)) {
            EXPECT_EQ(a.mimetype, "application/json") << what << " refuses in " << a.mimetype;
          }
          expect_shop_words(what, a);
        }
        // A route that reads a JSON body answers one that is missing or cannot be read in JSON too.
        if (named.place == Place::json) {
          std::map<std::string, std::string> args;
          for (const auto& a : rule_arguments(rule->rule())) args[a] = good_value(named.endpoint, a);
          for (const char* body : {"", "{\"unclosed\": ", "[]", "\"text\""}) {
            web::RequestOptions o;
            o.body = body;
            o.content_type = "application/json";
            o.headers = {{"Accept", "application/json"}};
            const web::TestResponse r = client().open(method, fill_rule(rule->rule(), args), o);
            const std::string what = where + " given the body '" + body + "'";
            EXPECT_LT(r.status, 500) << what << ": " << r.body.substr(0, 300);
            EXPECT_EQ(r.content_type().substr(0, r.content_type().find(';')), "application/json") << what;
          }
        }
        // Another store's record against a key that names nothing, each blanked from its answer.
        auto other = other_.find(named.kind);
        if (other == other_.end()) continue;
        const Answer unknown = send(*rule, method, named, {"unknown", kNothing, kNothing}, kNothing);
        const Answer foreign = send(*rule, method, named, {"other store", other->second, other->second}, other->second);
        const std::string what = where + " given another store's " + named.kind;
        EXPECT_EQ(foreign.status, unknown.status) << what;
        EXPECT_EQ(foreign.mimetype, unknown.mimetype) << what;
        EXPECT_EQ(foreign.location, unknown.location) << what;
        EXPECT_EQ(foreign.text, unknown.text) << what;
        EXPECT_EQ(foreign.written, unknown.written) << what;
      }
    }
  }
  if (walked == 0) GTEST_SKIP() << "the blueprint " << blueprint << " declares no value that names a record";
}

INSTANTIATE_TEST_SUITE_P(Blueprints, NamedRecords, ::testing::ValuesIn(walked_blueprints()),
                         [](const auto& info) { return info.param; });

class RouteTable : public testing::TillTest {
 protected:
  void SetUp() override { options_ = till_.testing_options(); }
};

// Every argument of every rule is declared, with a kind, and every declaration names a value the
// endpoint's rule or request can carry.
TEST_F(RouteTable, DeclaresEveryRuleArgument) {
  EXPECT_FALSE(app().named_records().empty());
  std::set<std::pair<std::string, std::string>> declared;
  for (const auto& named : app().named_records())
    if (named.place == Place::path) {
      declared.insert({named.endpoint, named.field});
    }
  for (const auto& rule : app().url_map().rules()) {
    if (rule->endpoint() == "static") continue;
    for (const auto& argument : rule_arguments(rule->rule()))
      EXPECT_TRUE(declared.count({rule->endpoint(), argument}))
          << rule->rule() << " (" << rule->endpoint() << "): the argument " << argument << " is not declared";
  }
  for (const auto& named : app().named_records()) {
    if (named.place != Place::path) continue;
    bool found = false;
    for (const auto& rule : app().url_map().rules()) {
      if (rule->endpoint() != named.endpoint) continue;
      const auto args = rule_arguments(rule->rule());
      found = found || std::find(args.begin(), args.end(), named.field) != args.end();
    }
    EXPECT_TRUE(found) << named.endpoint << " declares a path value " << named.field << " that its rule lacks";
  }
}

TEST_F(RouteTable, EveryBlueprintIsWalked) {
  for (const auto& named : app().named_records()) {
    const std::string blueprint = named.endpoint.substr(0, named.endpoint.find('.'));
    EXPECT_NE(std::find(walked_blueprints().begin(), walked_blueprints().end(), blueprint),
              walked_blueprints().end())
        << "the test does not walk the blueprint " << blueprint;
  }
}

}  // namespace
}  // namespace kov
