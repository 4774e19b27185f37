// Reads by a list of keys: the keys' slices (repeats and nulls dropped, cut at the number of values a
// statement may bind) and their marks, run against the real database's limit.
#include "platform/orm/key_slices.h"

#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <string>
#include <vector>

#include "platform/orm/connection.h"
#include "platform/orm/errors.h"

namespace orm = kov::orm;
using orm::Value;

namespace {

std::vector<Value> numbered(int count, const std::string& prefix = "k") {
  std::vector<Value> out;
  for (int i = 0; i < count; ++i) out.emplace_back(prefix + std::to_string(i));
  return out;
}

std::vector<std::size_t> sizes(const std::vector<orm::KeySlice>& slices) {
  std::vector<std::size_t> out;
  for (const auto& s : slices) out.push_back(s.size());
  return out;
}

TEST(KeySlices, DropRepeatedAndNullKeysKeepingTheFirstOfEachInOrder) {
  const std::vector<Value> keys{Value("b"), Value("a"), Value(),    Value("b"), Value(7),
                                Value("7"), Value(7),   Value("a"), Value("")};
  const auto slices = orm::key_slices(keys);
  ASSERT_EQ(slices.size(), 1u);
  // The text "7" and the number 7 are different keys; the empty text is a key.
  EXPECT_EQ(slices[0], (orm::KeySlice{Value("b"), Value("a"), Value(7), Value("7"), Value("")}));
  EXPECT_EQ(sizes(orm::key_slices_of(std::vector<std::string>{"x", "x", "y"})),
            (std::vector<std::size_t>{2}));
}

TEST(KeySlices, SplitAtTheLimitOrTheAskedSize) {
  struct Case {
    int keys;
    std::size_t per_slice;
    std::vector<std::size_t> expected;
  };
  for (const Case& c : std::vector<Case>{
           {0, orm::kMostBoundValues, {}},
           {999, orm::kMostBoundValues, {999}},
           {1000, orm::kMostBoundValues, {999, 1}},
           {2500, orm::kMostBoundValues, {999, 999, 502}},
           {801, 400, {400, 400, 1}},
           {3, 0, {1, 1, 1}},                        // never an empty slice
           {1000, 5000, {999, 1}},                   // never past the limit
           {1000, orm::room_for_keys(2), {997, 3}},  // room left beside two other values
       }) {
    SCOPED_TRACE(std::to_string(c.keys) + " keys by " + std::to_string(c.per_slice));
    const auto slices = orm::key_slices(numbered(c.keys), c.per_slice);
    EXPECT_EQ(sizes(slices), c.expected);
    std::vector<Value> joined;
    for (const auto& s : slices) joined.insert(joined.end(), s.begin(), s.end());
    EXPECT_EQ(joined, numbered(c.keys));
  }
  EXPECT_EQ(orm::room_for_keys(5000), 1u);
}

TEST(KeySlices, MarksBindTheSliceByNameOrByPlaceWithNullPadding) {
  orm::Params params{{"store", Value("s1")}};
  EXPECT_EQ(orm::bind_slice({Value("a"), Value("b")}, "k", params), ":k0, :k1");
  EXPECT_EQ(params, (orm::Params{{"store", Value("s1")}, {"k0", Value("a")}, {"k1", Value("b")}}));
  EXPECT_EQ(orm::padded_marks(3), "?, ?, ?");
  EXPECT_EQ(orm::padded_values({Value("a")}, 3, {Value("base")}),
            (std::vector<Value>{Value("base"), Value("a"), Value(), Value()}));
}

// The limit is the database's own: a full slice runs, one value more is refused.
TEST(KeySlices, AFullSliceIsWhatTheDatabaseBinds) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  orm::Connection conn{orm::SqliteHandle(db)};
  conn.exec("CREATE TABLE t (uuid TEXT PRIMARY KEY)");
  for (const Value& k : numbered(1200)) conn.query("INSERT INTO t VALUES (:k)", {{"k", k}});
  std::size_t found = 0;
  for (const auto& slice : orm::key_slices(numbered(1200))) {
    orm::Params params;
    found +=
        conn.query("SELECT uuid FROM t WHERE uuid IN (" + orm::bind_slice(slice, "k", params) + ")", params)
            .size();
  }
  EXPECT_EQ(found, 1200u);
  orm::Params too_many;
  const std::string marks = orm::bind_slice(numbered(orm::kMostBoundValues + 1), "k", too_many);
  EXPECT_THROW(conn.query("SELECT uuid FROM t WHERE uuid IN (" + marks + ")", too_many), std::exception);
}

}  // namespace
