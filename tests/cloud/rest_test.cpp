// Translation of REST requests into SQL, without a database: names outside the catalogue are refused,
// values are always bound, the query syntax of the client parses as it means.
#include "gateway/rest.h"

#include <gtest/gtest.h>

namespace kov::cloud {
namespace {

using nlohmann::json;

// A small catalogue entry made by hand, enough for the builders to check names against. The order
// matters: one test below reaches price as columns[3].
TableInfo product() {
  TableInfo t;
  t.name = "product";
  for (const char* c : {"uuid", "store_uuid", "name", "price", "last_updated"})
    t.columns.push_back({c, 25, ""});
  // Inserts that resolve duplicates fall back to this key when the query has no on_conflict.
  t.primary_key = {"uuid"};
  return t;
}

// Lists the parameters in the order they were bound. A parameter may be absent, meaning SQL NULL,
// and is shown as "<null>" so that it differs from an empty string.
std::vector<std::string> bound(const Statement& st) {
  std::vector<std::string> out;
  for (const auto& p : st.params) out.push_back(p ? *p : "<null>");
  return out;
}

TEST(RestQuery, ParsesTheUrlQueryInOrderWithPlusAsABlank) {
  // The text must be split at '&' and '=' before it is decoded, and '+' turned into a blank before
  // %2B becomes a plus; otherwise the timestamp would lose its sign. Only the first '=' divides
  // name from value, and a name without one gets an empty value.
  auto q =
      parse_query("and=(a.eq.1,b.gt.2024-05-01T10:00:00%2B00:00)&select=*&order=x.asc&flag&name=a+b%20c");
  ASSERT_EQ(q.size(), 5u);
  EXPECT_EQ(q[0], (std::pair<std::string, std::string>{"and", "(a.eq.1,b.gt.2024-05-01T10:00:00+00:00)"}));
  EXPECT_EQ(q[1].first, "select");
  EXPECT_EQ(q[3], (std::pair<std::string, std::string>{"flag", ""}));
  EXPECT_EQ(q[4].second, "a b c");
}

TEST(RestQuery, ValuesAreBoundNeverSpliced) {
  // The quoted values hold a comma and an escaped quote, characters that would otherwise end them:
  // "a,b" must stay one value and the backslash must be gone after parsing.
  QueryParams q = {{"name", "eq.x'); DROP TABLE product; --"},
                   {"and", "(price.gt.5,or(name.eq.\"a,b\",name.eq.\"q\\\"uote\"))"},
                   {"uuid", "in.(u1,\"u,2\")"}};
  Statement st = build_select(product(), q);
  EXPECT_EQ(st.sql.find("DROP"), std::string::npos);
  EXPECT_EQ(st.sql.find("u1"), std::string::npos);
  // Parameters follow the order of the query, and nested conditions are read from left to right.
  EXPECT_EQ(bound(st),
            (std::vector<std::string>{"x'); DROP TABLE product; --", "5", "a,b", "q\"uote", "u1", "u,2"}));
}

TEST(RestQuery, KeysetConditionWithUnquotedTimestamp) {
  // This is the condition for the next page after row (time, U): a later time, or the same time
  // and a greater uuid. The timestamp itself holds dots, so only the first two dots of a condition
  // divide column, operator and value. The parameters are already decoded here, so the plus is a
  // real one.
  QueryParams q = {{"and",
                    "(store_uuid.eq.S,or(last_updated.gt.2024-05-01T10:00:00.250000+00:00,"
                    "and(last_updated.eq.2024-05-01T10:00:00.250000+00:00,uuid.gt.U)))"},
                   {"order", "last_updated.asc,uuid.asc"},
                   {"limit", "200"}};
  Statement st = build_select(product(), q);
  // The timestamp occurs twice in the condition and is bound twice; the limit is bound as well, as
  // text.
  EXPECT_EQ(bound(st), (std::vector<std::string>{"S", "2024-05-01T10:00:00.250000+00:00",
                                                 "2024-05-01T10:00:00.250000+00:00", "U", "200"}));
  EXPECT_NE(st.sql.find("ORDER BY kov_target.\"last_updated\" ASC, kov_target.\"uuid\" ASC"),
            std::string::npos);
}

TEST(RestQuery, NamesOutsideTheCatalogueAreRefused) {
  struct Case {
    QueryParams query;
    std::string code;
  };
  // The code tells the kind of refusal: PGRST204 for a well-formed name that is not a column,
  // PGRST100 for syntax that cannot be read, PGRST200 for an unknown relationship. Text such as
  // "price;DELETE FROM product" is taken whole as a column name and so is not found.
  const std::vector<Case> cases = {
      {{{"colour", "eq.red"}}, "PGRST204"},
      {{{"na\"me", "eq.x"}}, "PGRST204"},
      {{{"select", "uuid,price;DELETE FROM product"}}, "PGRST204"},
      {{{"select", "uuid,(SELECT 1)"}}, "PGRST100"},
      {{{"order", "price;DROP TABLE product"}}, "PGRST204"},
      {{{"order", "price.sideways"}}, "PGRST100"},
      {{{"and", "(colour.eq.red)"}}, "PGRST204"},
      {{{"price", "between.1"}}, "PGRST100"},
      {{{"price", "is.maybe"}}, "PGRST100"},
      {{{"and", "(price.eq.1"}}, "PGRST100"},
      {{{"and", "price.eq.1"}}, "PGRST100"},
      {{{"and", "(name.eq.\"open)"}}, "PGRST100"},
      {{{"limit", "10;"}}, "PGRST100"},
      {{{"offset", "-1"}}, "PGRST100"},
      {{{"select", "price::text); DROP TABLE product; --"}}, "PGRST100"},
      {{{"select", "price::text;drop"}}, "PGRST100"},
      {{{"select", "code:colour"}}, "PGRST204"},
      {{{"select", "name,sale(total)"}}, "PGRST200"},  // no catalogue to embed from
      {{{"name", "fts().x"}}, "PGRST100"},
      {{{"name", "eq(any).{a,b}"}}, "PGRST100"},
  };
  for (const auto& c : cases) {
    // Each case needs at least one parameter, since the first one names it in the report.
    SCOPED_TRACE(c.query[0].first + "=" + c.query[0].second);
    try {
      // ADD_FAILURE and not FAIL, which would return from the test and leave the remaining cases
      // unrun.
      build_select(product(), c.query);
      ADD_FAILURE() << "accepted";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.status(), 400);
      EXPECT_EQ(e.code(), c.code);
    }
  }
}

TEST(RestQuery, AliasesAreQuotedAndPatternValuesBound) {
  // An alias may be any text, because it is written as a quoted identifier; a type name cannot be
  // quoted or bound that way, so a cast is limited to words such as double precision. The '*' of a
  // pattern becomes '%' in the bound value.
  Statement st = build_select(product(), {{"select", "x; DROP TABLE t; --:name,price::double precision"},
                                          {"name", "like.*o'k*"},
                                          {"uuid", "fts(english).x'y"}});
  EXPECT_NE(st.sql.find("kov_target.\"name\" AS \"x; DROP TABLE t; --\""), std::string::npos) << st.sql;
  EXPECT_NE(st.sql.find("CAST(kov_target.\"price\" AS double precision) AS \"price\""), std::string::npos);
  EXPECT_EQ(st.sql.find("o'k"), std::string::npos);
  // The text search configuration is a value from the client too, so it is bound like the search
  // text.
  EXPECT_EQ(st.sql.find("english"), std::string::npos);
  EXPECT_EQ(bound(st), (std::vector<std::string>{"%o'k%", "english", "x'y"}));
}

TEST(RestQuery, RangesNarrowTheQuerysWindow) {
  // A missing limit means no upper bound, while a limit of 0 means no rows at all.
  struct Case {
    QueryParams query;
    std::string range, unit;
    long long offset;
    std::optional<long long> limit;
  };
  // The range and the query's own window are intersected. With limit 5 and offset 2 the window is
  // rows 2 to 6; the range 4-20 leaves rows 4 to 6, so offset 4 and limit 3. With limit 5 alone
  // the window ends at row 4, so 10-12 leaves nothing and the limit is 0. With offset 3, the range
  // 0-4 leaves rows 3 and 4.
  const std::vector<Case> cases = {
      {{}, "", "", 0, std::nullopt},
      {{}, "0-9", "items", 0, 10},
      {{}, "5-", "", 5, std::nullopt},
      {{}, "0-9", "bytes", 0, std::nullopt},  // not a range of rows
      {{}, "bytes=0-9", "", 0, std::nullopt},
      {{{"limit", "5"}, {"offset", "2"}}, "", "", 2, 5},
      {{{"limit", "5"}, {"offset", "2"}}, "4-20", "items", 4, 3},
      {{{"limit", "5"}}, "10-12", "", 10, 0},
      {{{"offset", "3"}}, "0-4", "", 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range + " " + c.unit);
    Window w = window_of(c.query, c.range, c.unit);
    EXPECT_EQ(w.offset, c.offset);
    EXPECT_EQ(w.limit, c.limit);
  }
  // A range whose end lies before its start is an error and not an empty window.
  try {
    window_of({}, "4-2", "items");
    FAIL() << "accepted";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 416);
    EXPECT_EQ(e.code(), "PGRST103");
  }
}

TEST(RestQuery, MissingDefaultTakesTheColumnsDefault) {
  TableInfo t = product();
  // This is price, by the order of the columns in product().
  t.columns[3].default_sql = "0";
  // Only the second row has a price, but one statement covers both, so the column is in it and the
  // choice between value and default is made for each row by whether the key is present.
  Statement st = build_insert(t, {}, json::array({{{"uuid", "u"}}, {{"uuid", "v"}, {"price", 2}}}),
                              parse_prefer("missing=default"));
  EXPECT_NE(st.sql.find("ELSE 0 END"), std::string::npos) << st.sql;
  EXPECT_EQ(bound(st).back(), "price");  // key names are bound too
}

TEST(RestQuery, UnknownBodyColumnNamesItTheWayClientsLearnIt) {
  try {
    // A single object is accepted in place of a list of rows.
    build_insert(product(), {}, json{{"uuid", "u"}, {"colour", "red"}}, Prefer{});
    FAIL() << "accepted";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 400);
    // Clients find the name of the column in this wording, so the text is part of the contract and
    // not just the code.
    EXPECT_NE(std::string(e.what()).find("Could not find the 'colour' column"), std::string::npos);
  }
  EXPECT_THROW(build_update(product(), {}, json{{"colour", "red"}}), ApiError);
  // An update with nothing to set is refused rather than turned into an empty SET list.
  EXPECT_THROW(build_update(product(), {}, json::object()), ApiError);
  // The conflict columns go into the SQL as names, so they are checked against the catalogue as
  // well.
  EXPECT_THROW(build_insert(product(), {{"on_conflict", "colour"}}, json{{"uuid", "u"}},
                            Prefer{Resolution::merge_duplicates, false}),
               ApiError);
}

TEST(RestQuery, MergeUpdatesOnlyTheSentColumnsOutsideTheConflictKey) {
  Statement st = build_insert(product(), {}, json::array({{{"uuid", "u"}, {"name", "n"}}}),
                              parse_prefer("resolution=merge-duplicates,return=representation"));
  // The text runs from the conflict key straight to "name", which shows that uuid is not set
  // again. Columns that were not sent, such as price, must stay out, or a merge would overwrite
  // stored values.
  EXPECT_NE(st.sql.find("ON CONFLICT (\"uuid\") DO UPDATE SET \"name\" = EXCLUDED.\"name\""),
            std::string::npos);
  Statement ignore =
      build_insert(product(), {}, json{{"uuid", "u"}}, parse_prefer("resolution=ignore-duplicates"));
  EXPECT_NE(ignore.sql.find("DO NOTHING"), std::string::npos);
  // Without a resolution there is no conflict clause, so a duplicate key remains an error of the
  // database.
  Statement plain = build_insert(product(), {}, json{{"uuid", "u"}}, parse_prefer("return=minimal"));
  EXPECT_EQ(plain.sql.find("ON CONFLICT"), std::string::npos);
}

TEST(RestQuery, FunctionsMatchByArgumentNames) {
  // The flag on each argument says whether it has a default: p_a must be given, p_b may be left
  // out.
  FunctionInfo f{"f", {{"p_a", 25, false}, {"p_b", 23, true}}, false, 3802};
  std::vector<const FunctionInfo*> candidates = {&f};
  // Comparing addresses shows that the result refers to the candidate itself and is no copy.
  EXPECT_EQ(&match_function("f", candidates, json{{"p_a", "x"}}), &f);
  EXPECT_EQ(&match_function("f", candidates, json{{"p_a", "x"}, {"p_b", 2}}), &f);
  EXPECT_THROW(match_function("f", candidates, json::object()), ApiError);                  // p_a required
  EXPECT_THROW(match_function("f", candidates, json{{"p_a", "x"}, {"p_c", 1}}), ApiError);  // unknown name
  EXPECT_THROW(match_function("g", {}, json::object()), ApiError);
  Statement st = build_call(f, json{{"p_a", "x'); --"}, {"p_b", 2}});
  EXPECT_EQ(bound(st), (std::vector<std::string>{"x'); --", "2"}));
  // The types stand in the same order as the parameters, so the number sent as the text "2" is
  // still read as the type declared for p_b.
  EXPECT_EQ(st.types, (std::vector<Oid>{25, 23}));
}

TEST(RestQuery, StatusOfDatabaseErrors) {
  // Broken foreign keys, duplicate keys and serialization failures are conflicts, 409. Bad input
  // is 400, a lost connection 503, a cancelled query 504, and an internal error 500. The 403 for
  // 42501 is what a refused delete answers.
  const std::vector<std::pair<std::string, int>> cases = {
      {"23503", 409}, {"23505", 409}, {"23502", 400}, {"22P02", 400}, {"42703", 400}, {"42501", 403},
      {"42883", 404}, {"08006", 503}, {"57014", 504}, {"XX000", 500}, {"40001", 409}, {"P0001", 400}};
  for (const auto& [state, status] : cases) EXPECT_EQ(status_for_sqlstate(state), status) << state;
}

}  // namespace
}  // namespace kov::cloud
