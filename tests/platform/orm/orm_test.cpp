// Tests of the data layer on small models of their own: a library (authors, books, loans) built on two
// mixins, a record of every column type, and two tables that refer to each other.
#include "platform/orm/orm.h"

#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <thread>

namespace orm = kov::orm;
using orm::Value;

namespace {

// ---- models ----------------------------------------------------------------------------------------

struct Stamped {
  // Left empty by most tests: the column is declared empty_is_null, so an empty text is written as
  // null and the default next_uuid fills it at the insert.
  std::string uuid;
  std::optional<orm::Timestamp> created_at;
  bool deleted = false;
};

// Shared by all tests in the process, so generated keys depend on which tests ran before. Tests
// that look a row up by key set the uuid themselves, and the others check no more than the "u-"
// prefix.
int uuid_counter = 0;
Value next_uuid() { return Value("u-" + std::to_string(++uuid_counter)); }

// A template because the column pointers must be taken on the model itself: each model that uses
// the mixin gets its own Mixin object, while the name "stamped" stays the same and serves as the
// tag that listeners and has_tag ask for.
template <class T>
orm::Mixin stamped_mixin() {
  return orm::Mixin::builder<T>("stamped")
      .column("uuid", &T::uuid, orm::col().length(36).primary_key().empty_is_null().default_with(next_uuid))
      .column("created_at", &T::created_at,
              orm::col().default_with([] { return Value("2026-01-01 00:00:00.000000+00:00"); }))
      .column("deleted", &T::deleted, orm::col().default_value(false).index())
      .build();
}

struct Branched {
  std::optional<std::string> branch;
};

template <class T>
orm::Mixin branched_mixin() {
  // Including the stamped mixin puts uuid, created_at and deleted before branch, and makes the
  // lineage of a model "branched", then "stamped". The index name is a function of the table name,
  // since index names are shared across an SQLite database: for "author" it gives
  // "idx_author_branch_created".
  return orm::Mixin::builder<T>("branched")
      .include(stamped_mixin<T>())
      .column("branch", &T::branch, orm::col().length(36).index())
      .index([](const std::string& t) { return "idx_" + t + "_branch_created"; }, {"branch", "created_at"})
      .build();
}

struct Book;

// The model inherits its mixin fields as plain members, so a->uuid or a->branch is read and
// written directly. The books collection is not a column: it starts unloaded on an object read
// from the database and is filled by Session::children or a query's load.
struct Author : orm::Model<Author>, Stamped, Branched {
  std::string name;
  std::optional<std::string> email;
  orm::Collection<Book> books;
  static const orm::Table& orm_table();
};

struct Book : orm::Model<Book>, Stamped, Branched {
  // Usually left empty by the tests: when a book is put in an author's collection, the flush
  // copies the author's uuid here, after that uuid has been generated.
  std::string author_uuid;
  std::string title;
  int pages = 0;
  double price = 0;
  static const orm::Table& orm_table();
};

// Not built on the mixins: its own key, and the target of after-flush writes.
struct AuditEntry : orm::Model<AuditEntry> {
  // Empty until the insert: the primary key is an integer with no default, so SQLite assigns it
  // and the session copies it back into the object.
  std::optional<std::int64_t> id;
  std::string table_name;
  std::string record_uuid;
  std::string action;
  static const orm::Table& orm_table();
};

const orm::Table& Author::orm_table() {
  // A function-local static is built once, on the first call, and keeps one address for the whole
  // run. Other code relies on that address: kTables stores it, and audit_new_authors compares it
  // to tell an author from other records.
  static const orm::Table t = orm::Table::builder<Author>("author")
                                  .mixin(branched_mixin<Author>())
                                  .column("name", &Author::name, orm::col().length(100).not_null())
                                  .column("email", &Author::email, orm::col().length(120).unique().index())
                                  .one_to_many("books", &Author::books, "author_uuid",
                                               {.order_by = "\"title\"", .delete_orphan = true})
                                  .build();
  return t;
}

const orm::Table& Book::orm_table() {
  // The same single instance as in Author. The parent is named by the texts "author" and "uuid"
  // and not by its Table object, so neither descriptor needs the other to be built first.
  static const orm::Table t =
      orm::Table::builder<Book>("book")
          .mixin(branched_mixin<Book>())
          // Its own branch column replaces the mixin's: not null, with a default.
          .column("branch", &Book::branch, orm::col().length(36).not_null().default_value("main"))
          .column(
              "author_uuid", &Book::author_uuid,
              orm::col().length(36).not_null().index().references("author", "uuid", orm::OnDelete::kCascade))
          .column("title", &Book::title, orm::col().length(200).not_null())
          .column("pages", &Book::pages, orm::col().server_default("0"))
          .column("price", &Book::price, orm::col().numeric(15, 2).not_null().default_value(0.0))
          .unique("uq_book_author_title", {"author_uuid", "title"})
          .build();
  return t;
}

const orm::Table& AuditEntry::orm_table() {
  static const orm::Table t =
      orm::Table::builder<AuditEntry>("audit_entry")
          .column("id", &AuditEntry::id, orm::col().primary_key())
          .column("table_name", &AuditEntry::table_name, orm::col().length(50).not_null())
          .column("record_uuid", &AuditEntry::record_uuid, orm::col().length(36))
          .column("action", &AuditEntry::action, orm::col().length(10))
          .build();
  return t;
}

// One field for each kind of member the layer maps, with an optional beside the plain form where
// null has to be told apart from zero, false or empty. The order of the columns below matters to
// the test of unreadable rows, which relies on big coming before at and bytes after it.
struct AllTypes : orm::Model<AllTypes> {
  std::int64_t id = 0;
  std::int64_t big = 0;
  std::optional<int> maybe_int;
  double real = 0;
  double quantity = 0;
  std::string text;
  std::optional<std::string> maybe_text;
  bool flag = false;
  std::optional<bool> maybe_flag;
  orm::Timestamp at{};
  std::optional<orm::Timestamp> maybe_at;
  orm::Date day{};
  nlohmann::json doc;
  orm::Blob bytes;
  static const orm::Table& orm_table() {
    static const orm::Table t = orm::Table::builder<AllTypes>("all_types")
                                    .column("id", &AllTypes::id, orm::col().primary_key())
                                    .column("big", &AllTypes::big)
                                    .column("maybe_int", &AllTypes::maybe_int)
                                    .column("real", &AllTypes::real)
                                    .column("quantity", &AllTypes::quantity, orm::col().numeric(10, 3))
                                    .column("text", &AllTypes::text, orm::col().text())
                                    .column("maybe_text", &AllTypes::maybe_text, orm::col().length(20))
                                    .column("flag", &AllTypes::flag)
                                    .column("maybe_flag", &AllTypes::maybe_flag)
                                    .column("at", &AllTypes::at)
                                    .column("maybe_at", &AllTypes::maybe_at)
                                    .column("day", &AllTypes::day)
                                    .column("doc", &AllTypes::doc)
                                    .column("bytes", &AllTypes::bytes)
                                    .build();
    return t;
  }
};

// Two tables that refer to each other, both references nullable.
struct Shop : orm::Model<Shop> {
  std::string uuid;
  std::optional<std::string> owner_uuid;
  static const orm::Table& orm_table() {
    // This foreign key is given a name of its own, "fk_shop_owner", which the create-all test
    // looks for in the stored CREATE statement. The one in Person is left unnamed.
    static const orm::Table t = orm::Table::builder<Shop>("shop")
                                    .column("uuid", &Shop::uuid, orm::col().length(36).primary_key())
                                    .column("owner_uuid", &Shop::owner_uuid,
                                            orm::col().length(36).references(
                                                "person", "uuid", orm::OnDelete::kSetNull, "fk_shop_owner"))
                                    .build();
    return t;
  }
};
struct Person : orm::Model<Person> {
  std::string uuid;
  std::optional<std::string> shop_uuid;
  static const orm::Table& orm_table() {
    static const orm::Table t =
        orm::Table::builder<Person>("person")
            .column("uuid", &Person::uuid, orm::col().length(36).primary_key())
            .column("shop_uuid", &Person::shop_uuid,
                    orm::col().length(36).references("shop", "uuid", orm::OnDelete::kSetNull))
            .build();
    return t;
  }
};

// Shop and Person refer to each other, so no order of this list has each parent before its child.
// create_all gets the list as it stands and has to cope with the cycle.
const std::vector<const orm::Table*> kTables = {&Author::orm_table(),     &Book::orm_table(),
                                                &AuditEntry::orm_table(), &AllTypes::orm_table(),
                                                &Shop::orm_table(),       &Person::orm_table()};

// ---- fixture ---------------------------------------------------------------------------------------

orm::SqliteHandle open_file(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // The handle takes the connection before rc is looked at, because sqlite3_open_v2 usually
  // returns a connection object even when it fails, and that object has to be closed as well when
  // the exception leaves this function.
  orm::SqliteHandle h(db);
  if (rc != SQLITE_OK) throw std::runtime_error("cannot open test database");
  // Foreign key enforcement is a setting of the connection and off by default in SQLite, so it is
  // turned on for each one opened here. The WAL mode is kept in the file; it lets a reader keep
  // its snapshot while another connection commits, which the locking tests need.
  sqlite3_exec(db, "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  return h;
}

// Gives each test a database file of its own in a fresh directory, with the tables already made. A
// real file is used and not an in-memory database because many tests open several connections to
// the same data.
class OrmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so the template must be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/kov_orm_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/test.db";
    // New for each test, so listeners registered by one test are gone in the next. Sessions share
    // this object through the pointer, and a listener added after a session was opened in an
    // earlier block still reaches the sessions opened later.
    events_ = std::make_shared<orm::Events>();
    auto s = raw_session();
    orm::create_all(s, kTables);
    s.commit();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A session without listeners, for preparing rows and for checking results: it takes no part in
  // the events a test counts or logs.
  orm::Session raw_session(orm::SessionOptions o = {}) { return orm::Session(open_file(path_), nullptr, o); }
  orm::Session session(orm::SessionOptions o = {}) { return orm::Session(open_file(path_), events_, o); }
  // Reads through a new connection, so it counts committed rows and leaves out whatever an open
  // session has merely flushed. The name is quoted because it is put into the SQL text and cannot
  // be bound as a value.
  std::int64_t count_rows(const std::string& table) {
    auto s = raw_session();
    return s.execute("SELECT COUNT(*) FROM " + orm::quote_identifier(table)).at(0).at(0).as_integer();
  }

  // The author is pending when this returns: no row exists and the uuid is still empty. A caller
  // that needs a known key sets it on the returned object before the next flush or query.
  std::shared_ptr<Author> add_author(orm::Session& s, const std::string& name) {
    auto a = std::make_shared<Author>();
    a->name = name;
    s.add(a);
    return a;
  }
  // The book is not added to the session directly. It goes into the author's collection and the
  // flush finds it there, so the author must itself belong to the session for the book to be
  // written.
  std::shared_ptr<Book> add_book(orm::Session& s, Author& a, const std::string& title, double price = 1) {
    auto b = std::make_shared<Book>();
    b->title = title;
    b->price = price;
    a.books.add(b);
    (void)s;
    return b;
  }

  std::string dir_, path_;
  std::shared_ptr<orm::Events> events_;
};

// ---- descriptors and create-all --------------------------------------------------------------------

TEST(Descriptor, MixinColumnsComeFirstAndATableColumnReplacesTheMixins) {
  const auto& t = Book::orm_table();
  // The branch column stays at the place the mixin gave it, between deleted and author_uuid,
  // although Book declares it again. The replacement changes its options and not its position.
  EXPECT_EQ(t.column_names(), (std::vector<std::string>{"uuid", "created_at", "deleted", "branch",
                                                        "author_uuid", "title", "pages", "price"}));
  EXPECT_FALSE(t.column("branch").nullable());
  EXPECT_TRUE(Author::orm_table().column("branch").nullable());
  EXPECT_EQ(t.lineage(), (std::vector<std::string>{"branched", "stamped"}));
  EXPECT_EQ(t.primary_key().name(), "uuid");
  EXPECT_THROW(t.column("nope"), orm::ProgrammingError);
}

TEST(Descriptor, OwnTableConstraintsReplaceTheMixinsIndexes) {
  // The list holds the indexes declared for the table as a whole. Those asked for on a single
  // column with index(), such as the one on email, do not show here though they are made in the
  // database.
  ASSERT_EQ(Author::orm_table().indexes().size(), 1u);
  EXPECT_EQ(Author::orm_table().indexes()[0].name, "idx_author_branch_created");
  // Book declares a unique constraint of its own, and this takes the place of the whole list
  // inherited from the mixin: "idx_book_branch_created" is gone and is not kept beside the new
  // entry.
  ASSERT_EQ(Book::orm_table().indexes().size(), 1u);
  EXPECT_EQ(Book::orm_table().indexes()[0].name, "uq_book_author_title");
}

TEST_F(OrmTest, CreateAllMakesTablesIndexesAndForeignKeysAndASecondRunChangesNothing) {
  auto s = raw_session();
  EXPECT_EQ(orm::table_names(s),
            (std::vector<std::string>{"all_types", "audit_entry", "author", "book", "person", "shop"}));
  // The names are gathered in a set because the order in which the database lists its indexes does
  // not matter here.
  std::set<std::string> names;
  for (const auto& i : orm::index_list(s, "book")) names.insert(i.name);
  EXPECT_TRUE(names.count("ix_book_deleted"));
  EXPECT_TRUE(names.count("ix_book_author_uuid"));
  EXPECT_FALSE(names.count("ix_book_branch"));  // the table's own branch column is not indexed
  EXPECT_FALSE(names.count("idx_book_branch_created"));
  for (const auto& i : orm::index_list(s, "author")) {
    if (i.name == "idx_author_branch_created") {
      EXPECT_EQ(i.columns, (std::vector<std::string>{"branch", "created_at"}));
    }
    if (i.name == "ix_author_email") {
      EXPECT_TRUE(i.unique);
    }
  }
  auto fks = orm::foreign_key_list(s, "book");
  ASSERT_EQ(fks.size(), 1u);
  EXPECT_EQ(fks[0].table, "author");
  EXPECT_EQ(fks[0].on_delete, "CASCADE");
  auto cols = orm::table_info(s, "book");
  // The default is compared as SQL text: server_default("0") is part of the table's definition in
  // the database, whereas a default_with or default_value is filled in by the session before the
  // insert.
  auto pages = std::find_if(cols.begin(), cols.end(), [](const auto& c) { return c.name == "pages"; });
  ASSERT_NE(pages, cols.end());
  EXPECT_EQ(pages->default_sql, "0");
  // SQLite's foreign key listing does not report constraint names, so the name is looked for in
  // the text of the CREATE statement.
  EXPECT_EQ(s.execute("SELECT sql FROM sqlite_master WHERE name = 'shop'")
                    .at(0)
                    .at(0)
                    .as_text()
                    .find("fk_shop_owner") != std::string::npos,
            true);

  // Joins type, name and SQL of each catalogue entry into one text, so a single comparison shows
  // any table or index that was added, dropped or altered. IFNULL is needed because the indexes
  // SQLite makes by itself have a null sql, and joining null with || would make the whole row
  // null.
  auto catalogue = [&] {
    std::string all;
    for (const auto& r : s.execute("SELECT type || name || IFNULL(sql, '') FROM sqlite_master ORDER BY name"))
      all += r.at(0).as_text();
    return all;
  };
  std::string before = catalogue();
  orm::create_all(s, kTables);
  EXPECT_EQ(catalogue(), before);
}

// ---- values and types ------------------------------------------------------------------------------

TEST(Timestamps, StoredFormIsFixedWidthUtcAndReadingAcceptsTheUsualForms) {
  using namespace std::chrono;
  // The 89 microseconds are printed as .000089. The fixed width makes stored texts sort in time
  // order, as they share one zone.
  orm::Timestamp t = sys_days{year{2026} / 3 / 4} + hours{5} + minutes{6} + seconds{7} + microseconds{89};
  EXPECT_EQ(orm::format_timestamp(t), "2026-03-04 05:06:07.000089+00:00");
  // An empty stored value means that the text must be refused. For an offset the local time is
  // turned into UTC: 06:06:07+01:00 becomes 05:06:07, and 00:30:00-02:30 becomes 03:00:00. Digits
  // past the microsecond are cut and not rounded, so .1234567 gives .123456.
  struct Case {
    const char* text;
    std::optional<std::string> stored;
  } cases[] = {
      {"2026-03-04 05:06:07.000089+00:00", "2026-03-04 05:06:07.000089+00:00"},
      {"2026-03-04T05:06:07Z", "2026-03-04 05:06:07.000000+00:00"},
      {"2026-03-04T05:06:07.5", "2026-03-04 05:06:07.500000+00:00"},  // no zone: UTC
      {"2026-03-04T06:06:07+01:00", "2026-03-04 05:06:07.000000+00:00"},
      {"2026-03-04 00:30:00-02:30", "2026-03-04 03:00:00.000000+00:00"},
      {"2026-03-04", "2026-03-04 00:00:00.000000+00:00"},
      {"2026-03-04 05:06:07.1234567", "2026-03-04 05:06:07.123456+00:00"},
      {"2026-02-30 00:00:00", std::nullopt},
      {"yesterday", std::nullopt},
      {"2026-03-04 05:06:07+1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = orm::parse_timestamp(c.text);
    // Stops the test on a mismatch, since the code below reads *c.stored and may do so only when
    // both sides have a value.
    ASSERT_EQ(parsed.has_value(), c.stored.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(orm::format_timestamp(*parsed), *c.stored) << c.text;
    }
  }
}

// The quick comparison of a date member with a stored value answers what comparing its value would.
TEST(Dates, AMemberIsTheSameAsAStoredValueExactlyWhenItsValueIs) {
  using namespace std::chrono;
  // The dates are picked at the edges of the text form: a usual year, a year that needs a leading
  // zero, a year of five digits and a zero date.
  const orm::Date dates[] = {year{2026} / 5 / 1, year{999} / 12 / 31, year{12026} / 1 / 2, orm::Date{}};
  const orm::Value stored[] = {orm::Value("2026-05-01"),
                               orm::Value("0999-12-31"),
                               orm::Value("12026-01-02"),
                               orm::Value("2026-05-01 00:00"),
                               orm::Value("2026-5-1"),
                               orm::Value(20260501LL),
                               orm::Value()};
  // Runs the 28 pairs of four dates and seven stored values. Near misses such as "2026-5-1", the
  // same day with a time after it, and the number 20260501 must give false, because the canonical
  // text of the date differs from them.
  for (const auto& d : dates)
    for (const auto& v : stored)
      EXPECT_EQ(orm::ColumnTraits<orm::Date>::same(d, v), orm::ColumnTraits<orm::Date>::to_value(d) == v)
          << orm::format_date(d) << " against " << (v.is_text() ? v.as_text() : "a number or null");
  char text[orm::kDateTextSize];
  ASSERT_TRUE(orm::format_date_to(year{999} / 12 / 31, text));
  // The length is passed explicitly, so the check does not depend on a terminating zero in the
  // buffer.
  EXPECT_EQ(std::string(text, orm::kDateTextSize), "0999-12-31");
}

TEST_F(OrmTest, EveryColumnTypeRoundTrips) {
  using namespace std::chrono;
  AllTypes in;
  in.id = 7;
  // This is 2^53 + 1, the first whole number a double cannot hold. If the value passed through a
  // double on its way it would come back as 9007199254740992.
  in.big = 9007199254740993LL;
  in.maybe_int = -3;
  in.real = 0.1;
  in.quantity = 2.34567;  // three decimals kept
  // The text contains a zero byte at index 23, so the length 28 has to be given; without it the
  // string would end there, and the test could not show that the text is bound and read by length.
  in.text = std::string("line\n'quoted' \"double\" \0 nul", 28);
  in.maybe_text = "";
  in.flag = true;
  in.maybe_flag = false;
  in.at = sys_days{year{2026} / 12 / 21} + hours{6} + microseconds{1};
  in.maybe_at = std::nullopt;
  in.day = year{2024} / 2 / 29;
  in.doc = {{"b", {1, 2}}, {"a", "x"}};
  in.bytes = {0, 1, 254, 255};
  {
    // Written in one session and read in another, so that the values come from the database and
    // not from the object the first session still holds.
    auto s = session();
    s.add(std::make_shared<AllTypes>(in));
    s.commit();
  }
  auto s = session();
  auto out = s.get<AllTypes>(7);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->big, in.big);
  EXPECT_EQ(out->maybe_int, -3);
  EXPECT_DOUBLE_EQ(out->real, 0.1);
  // The column is numeric(10, 3), so 2.34567 is rounded to 2.346 when it is written. The raw row
  // further down shows the rounded number stored as such.
  EXPECT_DOUBLE_EQ(out->quantity, 2.346);
  EXPECT_EQ(out->text, in.text);
  EXPECT_EQ(out->maybe_text, "");  // empty text stays text unless the column says empty_is_null
  EXPECT_TRUE(out->flag);
  EXPECT_EQ(out->maybe_flag, false);
  EXPECT_EQ(out->at, in.at);
  EXPECT_FALSE(out->maybe_at);
  EXPECT_EQ(out->day, in.day);
  EXPECT_EQ(out->doc, in.doc);
  EXPECT_EQ(out->bytes, in.bytes);
  // Looks at the stored form below the mapping: true is the number 1, dates and timestamps are
  // texts, and an empty optional is a real null and not an empty text.
  auto raw = s.execute("SELECT flag, at, day, quantity, typeof(maybe_at) FROM all_types").at(0);
  EXPECT_EQ(raw[0], Value(1));
  EXPECT_EQ(raw[1], Value("2026-12-21 06:00:00.000001+00:00"));
  EXPECT_EQ(raw[2], Value("2024-02-29"));
  EXPECT_EQ(raw[3], Value(2.346));
  EXPECT_EQ(raw[4], Value("null"));
}

TEST_F(OrmTest, AnEmptyBlobIsStoredAsAnEmptyBlobNotNull) {
  AllTypes in;
  in.id = 1;
  in.bytes = {};
  {
    auto s = session();
    s.add(std::make_shared<AllTypes>(in));
    s.commit();
  }
  auto s = session();
  // Asks the database for the type, because an empty blob and a null could both end up as empty
  // bytes in the member. SQLite turns a blob bound through a null pointer into null, so an empty
  // vector needs care when it is bound.
  auto raw = s.execute("SELECT typeof(bytes), length(bytes) FROM all_types").at(0);
  EXPECT_EQ(raw[0], Value("blob"));
  EXPECT_EQ(raw[1], Value(0));
  auto out = s.get<AllTypes>(1);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->bytes.empty());
}

// Reals and numeric texts read as integers truncate toward zero; one with no 64-bit integer is
// refused, whatever a synced row or a form put there.
TEST(Values, IntegersFromRealsAndTextsTruncateOrAreRefused) {
  const double inf = std::numeric_limits<double>::infinity();
  // The largest 64-bit integer is about 9.22e18, so -9.2e18 still fits while 9.3e18 in the list of
  // refused values does not. Truncating toward zero gives -2 for -2.9, where rounding down would
  // give -3.
  const std::pair<Value, std::int64_t> exact[] = {
      {Value(2.9), 2},
      {Value(-2.9), -2},
      {Value("-2.9"), -2},
      {Value(" 1e3 "), 1000},
      {Value(-9.2e18), -9200000000000000000},
      {Value("-9223372036854775808"), std::numeric_limits<std::int64_t>::min()}};
  for (const auto& [v, n] : exact) EXPECT_EQ(v.as_integer(), n) << v.debug_string();
  const Value refused[] = {Value(1e30),   Value(-1e30), Value(inf),   Value(-inf),        Value(std::nan("")),
                           Value("1e30"), Value("nan"), Value("inf"), Value("-infinity"), Value(9.3e18)};
  for (const auto& v : refused) EXPECT_THROW(v.as_integer(), orm::ProgrammingError) << v.debug_string();
}

TEST(Connection, AllOfAStatementTextRunsOrItIsRefused) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  orm::Connection conn{orm::SqliteHandle(db)};
  // A script for exec may hold several statements and end in a comment. Both inserts have to run,
  // which the count of 2 confirms.
  conn.exec("CREATE TABLE t(a); INSERT INTO t VALUES (1);\n INSERT INTO t VALUES (2); -- both rows");
  auto count = [&] { return conn.query("SELECT count(*) FROM t").at(0).at(0).as_integer(); };
  EXPECT_EQ(count(), 2);
  // The text is refused before its first statement has any effect: the same count of 2 below shows
  // that no DELETE ran, whichever of the two statements came first.
  EXPECT_THROW(conn.query("SELECT 1; DELETE FROM t"), orm::ProgrammingError);
  EXPECT_THROW(orm::Statement(conn.raw(), "DELETE FROM t; SELECT 1"), orm::ProgrammingError);
  EXPECT_EQ(count(), 2);
  // What follows the semicolon is a comment and white space, not a second statement, so this query
  // is accepted.
  EXPECT_EQ(conn.query("SELECT a FROM t ORDER BY a; /* note */ \n").size(), 2u);
  conn.exec("   ");
  // A failing statement stops the script: nothing after it runs.
  EXPECT_THROW(
      conn.exec("INSERT INTO t VALUES (3); INSERT INTO missing VALUES (1); INSERT INTO t VALUES (4)"),
      orm::OperationalError);
  // The connection is not inside a transaction, so the insert of 3 was committed by itself before
  // the second statement failed. The count goes from 2 to 3, and the insert of 4 never ran.
  EXPECT_EQ(count(), 3);
}

// Reading a cell in place: text as stored (bytes past a zero included), numbers from any stored form,
// and null as empty or 0.
TEST(Connection, CellsReadInPlaceGiveWhatValuesWould) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  orm::Connection conn{orm::SqliteHandle(db)};
  orm::Statement st(conn.raw(), "SELECT 'caf\xc3\xa9', 'a' || char(0) || 'b', NULL, 2.5, 7, '1.5', ''");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_text(0), "caf\xc3\xa9");
  // The view is given the length 3, since a view made from the literal alone would stop at the
  // zero byte after "a".
  EXPECT_EQ(st.column_text(1), std::string_view("a\0b", 3));
  EXPECT_EQ(st.column_text(2), "");
  // Null and the empty text both read as "", so column_is_null is the way to tell column 2 from
  // column 6.
  EXPECT_TRUE(st.column_is_null(2));
  EXPECT_FALSE(st.column_is_null(6));
  EXPECT_EQ(st.column_real(2), 0.0);
  EXPECT_EQ(st.column_real(3), 2.5);
  // The integer 7 is read first as a real and then as text. Reading a cell in one form must not
  // spoil a later read in another.
  EXPECT_EQ(st.column_real(4), 7.0);
  EXPECT_EQ(st.column_text(4), "7");
  EXPECT_EQ(st.column_real(5), 1.5);
  EXPECT_EQ(st.column_text(6), "");
  EXPECT_FALSE(st.step());
}

// Loading parses timestamps, dates and JSON from the row's own values, which stay the snapshot.
TEST_F(OrmTest, ValuesParsedFromTheRowAreTrackedAgainstTheRowAsStored) {
  using namespace std::chrono;
  {
    auto s = raw_session();
    // Uses spellings the layer would not write itself: a "T" and "Z" in one timestamp, no fraction
    // or zone in the other, and a space inside the JSON. All of them are valid input, which makes
    // the row differ from its canonical text while the values are equal.
    s.execute(
        "INSERT INTO all_types (id, big, real, quantity, text, flag, at, maybe_at, day, doc, bytes) VALUES "
        "(1, 0, 0, 1.25, 't', 0, '2026-01-02T03:04:05Z', '2026-01-02 03:04:05', '2026-01-02', "
        "'{\"a\": [1, 2]}', x'00')");
    s.commit();
  }
  auto s = session();
  auto r = s.get<AllTypes>(1);
  ASSERT_TRUE(r);
  const orm::Timestamp at = sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5};
  EXPECT_EQ(r->at, at);
  EXPECT_EQ(r->maybe_at, at);
  EXPECT_EQ(r->day, year{2026} / 1 / 2);
  EXPECT_EQ(r->doc, nlohmann::json({{"a", {1, 2}}}));
  EXPECT_TRUE(s.history(*r).empty());  // other accepted spellings of the same values are no change
  EXPECT_TRUE(s.dirty_objects().empty());

  // Changes two members of different kinds, the second one inside the JSON document. There is no
  // setter to notice this; the session finds it by comparing the members with the snapshot.
  r->at += seconds{1};
  r->doc["b"] = true;
  auto h = s.history(*r);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].name, "at");
  // The old value is reported in the canonical form, although the row was stored as
  // '2026-01-02T03:04:05Z'. The same goes for the JSON, which loses its space.
  EXPECT_EQ(h[0].old_value, Value("2026-01-02 03:04:05.000000+00:00"));
  EXPECT_EQ(h[1].name, "doc");
  EXPECT_EQ(h[1].old_value, Value(R"({"a":[1,2]})"));
  s.commit();
  auto raw = s.execute("SELECT at, maybe_at FROM all_types WHERE id = 1").at(0);
  EXPECT_EQ(raw[0], Value("2026-01-02 03:04:06.000000+00:00"));
  EXPECT_EQ(raw[1], Value("2026-01-02 03:04:05"));  // unchanged, so not rewritten
}

// A row whose value the member cannot take fails the query and leaves nothing in the session.
TEST_F(OrmTest, ARowThatCannotBeReadLeavesNoObjectBehind) {
  {
    auto s = raw_session();
    s.execute(
        "INSERT INTO all_types (id, big, real, quantity, text, flag, at, day, bytes) VALUES "
        "(1, 0, 0, 0, 'bad', 0, 'not a time', '2026-01-02', x'00'), "
        "(2, 0, 0, 0, 'good', 0, '2026-01-02 03:04:05.000000+00:00', '2026-01-02', x'00')");
    s.commit();
  }
  auto s = session();
  // Row 1 has a timestamp that cannot be parsed, and one such row fails the whole query, including
  // the readable row 2.
  EXPECT_THROW(s.query<AllTypes>().order_by("id").all(), orm::ProgrammingError);
  EXPECT_THROW(s.get<AllTypes>(1), orm::ProgrammingError);  // read again, not found half-made
  EXPECT_TRUE(s.dirty_objects().empty());
  auto good = s.get<AllTypes>(2);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->text, "good");
  // Re-reading a row that turned unreadable stops at the bad value; the snapshot keeps every column.
  s.execute("UPDATE all_types SET big = 5, at = 'not a time either' WHERE id = 2");
  EXPECT_THROW(s.refresh(*good), orm::ProgrammingError);
  // The columns are read in their declared order. big comes before at and so has its new value 5,
  // while bytes comes after it and still has the x'00' from the first load.
  EXPECT_EQ(s.loaded_value(*good, "big"), Value(5));               // read before the bad value
  EXPECT_EQ(s.loaded_value(*good, "bytes"), Value(orm::Blob{0}));  // not reached: the earlier value
  {
    auto no_flush = s.no_autoflush();  // the half-read object cannot be compared with its row
    s.execute("UPDATE all_types SET at = '2026-01-02 03:04:05.000000+00:00' WHERE id = 2");
  }
  // Once the row is readable again, a full refresh sets both the members and the snapshot, so the
  // object left half-read by the failed refresh has no changes any more.
  s.refresh(*good);
  EXPECT_EQ(good->big, 5);
  EXPECT_FALSE(s.has_changes(*good));
  s.execute("UPDATE all_types SET at = '2026-01-01 00:00:00+00:00' WHERE id = 1");
  auto fixed = s.get<AllTypes>(1);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->text, "bad");
  EXPECT_EQ(s.query<AllTypes>().count(), 2);
  s.commit();
}

TEST_F(OrmTest, GenericRowAccessByNameAndJson) {
  const auto& t = AllTypes::orm_table();
  AllTypes a;
  // Values set by name go through the column's own conversion: the text "1.23456" becomes a number
  // at the column's three decimals, 1.235, and the text for doc is parsed as JSON.
  t.set(a, "big", Value(5));
  t.set(a, "quantity", Value("1.23456"));
  t.set(a, "doc", Value(R"({"k":1})"));
  EXPECT_EQ(a.big, 5);
  EXPECT_DOUBLE_EQ(a.quantity, 1.235);
  EXPECT_EQ(t.get(a, "doc"), Value(R"({"k":1})"));
  EXPECT_THROW(t.get(a, "missing"), orm::ProgrammingError);

  a.flag = true;
  a.maybe_at = orm::parse_timestamp("2026-01-02 03:04:05Z");
  a.bytes = {0xab, 0x01};
  // The second argument names columns to leave out. Values take the form JSON has for them: a real
  // boolean for flag, null for an empty optional, a nested document for doc, and hex digits for
  // bytes, so {0xab, 0x01} gives "ab01".
  auto j = t.to_json(a, {"text"});
  EXPECT_FALSE(j.contains("text"));
  EXPECT_EQ(j["flag"], true);
  EXPECT_EQ(j["maybe_at"], "2026-01-02 03:04:05.000000+00:00");
  EXPECT_EQ(j["maybe_int"], nullptr);
  EXPECT_EQ(j["doc"], nlohmann::json({{"k", 1}}));
  EXPECT_EQ(j["bytes"], "ab01");

  AllTypes b;
  j["unknown_column"] = 1;
  // Returns the names of the columns it set. A key that is no column is passed over without an
  // error, whereas a known column with an unusable value throws, as the last check shows.
  auto set = t.from_json(b, j);
  EXPECT_EQ(std::count(set.begin(), set.end(), "unknown_column"), 0);
  // Comparing the JSON of both objects covers the way back for all columns but text, including the
  // hex digits to bytes.
  EXPECT_EQ(t.to_json(b, {"text"}), t.to_json(a, {"text"}));
  EXPECT_THROW(t.from_json(b, {{"at", "not a time"}}), orm::ProgrammingError);
}

// ---- session basics --------------------------------------------------------------------------------

TEST_F(OrmTest, DefaultsFillOnlyWhatTheWriterLeftNullAndServerDefaultsAreReadBack) {
  auto s = session();
  auto a = add_author(s, "Ann");
  auto b = std::make_shared<Author>();
  b->name = "Bob";
  b->uuid = "given";
  b->created_at = orm::parse_timestamp("2025-05-05 00:00:00");
  s.add(b);
  s.flush();
  // The key was empty when the author was added, so next_uuid filled it at the flush and the
  // session wrote it back into the object.
  EXPECT_EQ(a->uuid.substr(0, 2), "u-");
  EXPECT_EQ(b->uuid, "given");
  EXPECT_EQ(orm::format_timestamp(*b->created_at), "2025-05-05 00:00:00.000000+00:00");
  auto book = add_book(s, *a, "Dune");
  book->pages = 0;
  s.flush();
  EXPECT_EQ(book->branch, "main");
  // The book never had author_uuid set. The author's key was copied to it in the flush because the
  // book sits in the author's collection.
  EXPECT_EQ(book->author_uuid, a->uuid);
  auto first = std::make_shared<AuditEntry>(), second = std::make_shared<AuditEntry>();
  first->table_name = second->table_name = "x";
  s.add(first);
  s.add(second);
  s.flush();
  ASSERT_TRUE(first->id && second->id);  // integer keys come from SQLite
  // The two entries are inserted in the order they were added, so the keys that SQLite assigns
  // follow each other.
  EXPECT_EQ(*second->id, *first->id + 1);
  // After the flush the object is registered under the key it has just received, so get returns
  // the same pointer and not a second object.
  EXPECT_EQ(s.get<AuditEntry>(*first->id), first);
}

// Values read ahead of an insert (on another thread, in a load) are checked against the record as it
// is written: a listener's value, the caller's later change and a default all land as they would
// without them, in an insert at once as in a flush.
TEST_F(OrmTest, ValuesReadAheadOfAnInsertGiveWayToWhatChangedSince) {
  events_->before_insert(orm::Target::table("author"), [](orm::Session&, orm::Record& r) {
    auto& a = static_cast<Author&>(r);
    if (!a.email) a.email = a.name + "@listener";
  });
  auto s = session();
  // Calls prepare_insert while the object belongs to no session yet. It reads the column values in
  // advance, and whatever is assigned to the object after this line differs from those values.
  const auto prepared = [](const std::string& name, const std::string& uuid) {
    auto a = std::make_shared<Author>();
    a->name = name;
    a->uuid = uuid;
    orm::Session::prepare_insert(*a);
    return a;
  };
  auto now = prepared("Ann", "ann");
  now->created_at = orm::parse_timestamp("2025-05-05 00:00:00");  // after the values were read
  // Inserts at once and takes a reference to the record, whereas the second author is added by
  // pointer and waits for the flush. Both ways must notice the later changes and the listener's
  // email.
  s.insert_now(*now);
  // The uuid was read ahead as an empty text, so this case shows that a generated key takes its
  // place both in the row and in the object.
  auto staged = prepared("Bob", "");
  staged->branch = "north";
  s.add(staged);
  s.flush();
  s.commit();

  auto rows = raw_session().execute("SELECT uuid, name, email, created_at, branch FROM author ORDER BY name");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at(0).as_text(), "ann");
  EXPECT_EQ(rows[0].at(2).as_text(), "Ann@listener");
  EXPECT_EQ(rows[0].at(3).as_text(), "2025-05-05 00:00:00.000000+00:00");
  EXPECT_EQ(rows[1].at(0).as_text().substr(0, 2), "u-") << "empty is null, then the default";
  EXPECT_EQ(rows[1].at(2).as_text(), "Bob@listener");
  EXPECT_EQ(rows[1].at(4).as_text(), "north");
  EXPECT_EQ(staged->uuid, rows[1].at(0).as_text());
}

TEST_F(OrmTest, IdentityMapGivesOneObjectPerRow) {
  std::string id;
  {
    auto s = session();
    // The assignment groups from the right: the uuid becomes "a1" first, and id then gets that
    // same value.
    id = add_author(s, "Ann")->uuid = "a1";
    s.commit();
  }
  auto s = session();
  auto x = s.get<Author>(id);
  auto y = s.query<Author>().filter_by("name", "Ann").one();
  // The row is reached once by key and once by a filter on another column. The session finds the
  // object it already holds by the row's key and returns that one.
  EXPECT_EQ(x.get(), y.get());
  EXPECT_EQ(s.get<Author>("absent"), nullptr);
  x->name = "changed";
  EXPECT_EQ(s.query<Author>().first()->name, "changed");  // the identity map wins over the row
}

TEST_F(OrmTest, QueriesFilterOrderLimitCountAndAggregate) {
  auto s = session();
  auto a = add_author(s, "Ann");
  // The prices are 0, 1.5, 3, 4.5 and 6. The filter at 1.5 therefore keeps four books, their sum
  // is 15, and the two dearest are t4 and t3.
  for (int i = 0; i < 5; ++i) add_book(s, *a, "t" + std::to_string(i), i * 1.5);
  // Autoflush: the pending rows are visible to the queries below.
  auto q = [&] { return s.query<Book>().where("price >= :min", {{"min", 1.5}}); };
  EXPECT_EQ(q().count(), 4);
  auto top = q().order_by("price DESC").limit(2).all();
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0]->title, "t4");
  EXPECT_EQ(q().order_by("price").offset(3).all().size(), 1u);
  EXPECT_EQ(q().scalar("SUM(price)"), Value(15.0));
  // SUM over no rows is null in SQL, not zero, so a caller has to expect a null Value here.
  EXPECT_TRUE(s.query<Book>().where("price > 100").scalar("SUM(price)").is_null());
  EXPECT_EQ(s.query<Book>().where("price > 100").first(), nullptr);
  // Of the two calls on an empty result, first returns a null pointer and one throws.
  EXPECT_THROW(s.query<Book>().where("price > 100").one(), orm::NoResultFound);
  auto grouped = s.query<Book>()
                     .group_by("author_uuid")
                     .having("COUNT(*) > :n", {{"n", 3}})
                     .rows("author_uuid, COUNT(*) AS n");
  ASSERT_EQ(grouped.size(), 1u);
  EXPECT_EQ(grouped[0]["n"], Value(5));
  // The five books were given "main" as their branch by the column default, so none of them
  // matches a null.
  EXPECT_EQ(s.query<Book>().filter_by("branch", Value()).count(), 0);
  EXPECT_THROW(s.query<Book>().filter_by("no_such_column", 1), orm::ProgrammingError);
  EXPECT_THROW(s.query<Book>().where("title = :t").count(), orm::ProgrammingError);  // unbound parameter
  auto cheap = s.query<Book>().filter_by("title", "t0").one();
  // Books under 3.0 are t0 and t1, hence 2. The loaded object cheap is t0, and the bulk delete has
  // to find it in the session and mark it, or it would go on standing for a row that is gone.
  EXPECT_EQ(s.query<Book>().where("price < :p", {{"p", 3.0}}).delete_all(), 2);
  EXPECT_EQ(cheap->state(), orm::ObjectState::kDeleted);  // bulk-deleted objects leave the session
  EXPECT_EQ(s.query<Book>().count(), 3);
  EXPECT_EQ(s.execute("SELECT COUNT(*) AS n FROM book WHERE title LIKE :p", {{"p", "t%"}}).at(0)["n"],
            Value(3));
}

// Queries keep their prepared statements for the session: the same text run again binds its new
// values and sees the rows as they are now, and texts beyond what is kept are prepared afresh.
TEST_F(OrmTest, AQueryRunAgainBindsItsNewValuesAndSeesNewRows) {
  auto s = session();
  auto a = add_author(s, "Ann");
  for (int i = 0; i < 3; ++i) add_book(s, *a, "t" + std::to_string(i), i);
  s.commit();
  const auto titles = [&](double min) {
    std::vector<std::string> out;
    for (const auto& b : s.query<Book>().where("price >= :min", {{"min", min}}).order_by("price").all())
      out.push_back(b->title);
    return out;
  };
  EXPECT_EQ(titles(1), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(titles(2), (std::vector<std::string>{"t2"}));
  add_book(s, *a, "t3", 5);  // autoflushed before the next query
  EXPECT_EQ(titles(2), (std::vector<std::string>{"t2", "t3"}));
  // The number is written into the SQL, so this makes a hundred different texts and pushes earlier
  // statements out of whatever the session keeps. The call after the loop has to prepare its
  // statement again and still give the right rows.
  for (int i = 0; i < 100; ++i) s.query<Book>().where("price >= " + std::to_string(i)).all();
  EXPECT_EQ(titles(0).size(), 4u);
  // An unbound parameter must be an error. If the kept statement still had values from an earlier
  // run, the query would silently use those.
  EXPECT_THROW(s.query<Book>().where("title = :t").all(), orm::ProgrammingError);  // unbound parameter
  auto t3 = s.query<Book>().where("title = :t", {{"t", "t3"}}).one();
  EXPECT_EQ(t3->price, 5);
  for (double price : {6.0, 7.0}) {  // the same re-read, run again, reads the row as it is now
    s.execute("UPDATE book SET price = :p WHERE title = 't3'", {{"p", price}});
    s.refresh(*t3);
    EXPECT_EQ(t3->price, price);
  }
  s.commit();  // no statement is left reading
  EXPECT_EQ(count_rows("book"), 4);
}

TEST_F(OrmTest, NoAutoflushKeepsPendingRowsOutOfQueries) {
  auto s = session();
  add_author(s, "Ann");
  {
    // The guard turns autoflush off for as long as it lives. Once its scope ends, the same query
    // first writes the pending author and then counts 1.
    auto guard = s.no_autoflush();
    EXPECT_EQ(s.query<Author>().count(), 0);
  }
  EXPECT_EQ(s.query<Author>().count(), 1);
}

// ---- change tracking -------------------------------------------------------------------------------

TEST_F(OrmTest, ChangeTrackingComparesWithTheLoadedValues) {
  {
    auto s = session();
    auto a = add_author(s, "Ann");
    a->uuid = "a1";
    a->email = "ann@example.org";
    s.commit();
  }
  auto s = session();
  auto a = s.get<Author>("a1");
  a->name = "Ann";  // the same value: no change
  a->email = "ann@example.org";
  // The members were assigned, yet nothing counts as changed: plain members do not report
  // assignments, so the session compares their values with the ones it loaded.
  EXPECT_TRUE(s.history(*a).empty());
  EXPECT_TRUE(s.dirty_objects().empty());

  a->name = "Anna";
  a->email = std::nullopt;
  auto h = s.history(*a);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].name, "name");
  EXPECT_EQ(h[0].old_value, Value("Ann"));
  EXPECT_EQ(h[0].new_value, Value("Anna"));
  EXPECT_EQ(h[1].name, "email");
  EXPECT_TRUE(h[1].new_value.is_null());
  EXPECT_EQ(s.dirty_objects().size(), 1u);

  a->name = "Ann";  // back to the loaded value: no change again
  a->email = "ann@example.org";
  EXPECT_FALSE(s.has_changes(*a));

  a->name = "Anna";
  s.flush();
  // A flush makes the written values the new snapshot, so "Anna" is now the loaded value, and
  // going back to "Ann" would count as a change.
  EXPECT_TRUE(s.history(*a).empty());
  EXPECT_EQ(s.loaded_value(*a, "name"), Value("Anna"));
}

TEST_F(OrmTest, AnUpdateWritesOnlyTheChangedColumns) {
  {
    auto s = session();
    add_author(s, "Ann")->uuid = "a1";
    s.commit();
  }
  auto s = session();
  auto a = s.get<Author>("a1");
  s.commit();  // a deferred reader cannot write after another writer committed (SQLITE_BUSY_SNAPSHOT)
  {
    auto other = raw_session();
    // Changes the email behind the session's back, while the loaded object still has an empty one.
    // An update that wrote all columns would put the null back over this value.
    other.execute("UPDATE author SET email = 'set@elsewhere' WHERE uuid = 'a1'");
    other.commit();
  }
  a->name = "Anna";
  s.commit();
  auto check = raw_session();
  auto row = check.execute("SELECT name, email FROM author").at(0);
  EXPECT_EQ(row[0], Value("Anna"));
  EXPECT_EQ(row[1], Value("set@elsewhere"));
}

// Another connection (the sync engine, in the till) may commit between a request's reads and its first
// write; the write must still land, on the newest state, instead of failing at once as busy.
TEST_F(OrmTest, AWriteAfterAnotherConnectionCommittedLandsOnTheNewestState) {
  {
    auto s = session();
    add_author(s, "Ann")->uuid = "a1";
    add_author(s, "Bob")->uuid = "b1";
    s.commit();
  }
  struct Case {
    const char* name;
    std::function<void(orm::Session&)> write;
  };
  const std::vector<Case> cases = {
      {"flush of a changed object", [](orm::Session& s) { s.get<Author>("a1")->name = "Anna"; }},
      {"flush of a new object", [this](orm::Session& s) { add_author(s, "Cy")->uuid = "c1"; }},
      {"raw statement",
       [](orm::Session& s) { s.execute("UPDATE author SET name = 'Anna' WHERE uuid = 'a1'"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = session();
    auto a = s.get<Author>("a1");
    // In WAL mode the snapshot is fixed by the first read of the transaction, so the commit of the
    // other connection below makes it out of date. A plain attempt to write from such a snapshot
    // is what SQLite refuses as busy.
    s.execute("SELECT COUNT(*) FROM author");  // the read transaction's snapshot is taken
    {
      auto other = raw_session();
      other.execute("UPDATE author SET email = 'set@elsewhere' WHERE uuid = 'b1'");
      other.commit();
    }
    c.write(s);
    EXPECT_NO_THROW(s.commit());
    auto check = raw_session();
    // The other connection's email has to survive next to the session's own write.
    EXPECT_EQ(check.execute("SELECT email FROM author WHERE uuid = 'b1'").at(0)[0], Value("set@elsewhere"));
    // Puts the rows back as they were, because all cases run against the same file and each one
    // expects the names Ann and Bob, no emails and no author c1.
    check.execute("UPDATE author SET name = 'Ann', email = NULL WHERE uuid IN ('a1', 'b1')");
    check.execute("DELETE FROM author WHERE uuid = 'c1'");
    check.commit();
  }
}

// begin_write keeps its promise: once it answered, nobody else writes until the commit.
TEST_F(OrmTest, BeginWriteHoldsTheLockThroughTheFirstWrite) {
  {
    auto s = session();
    add_author(s, "Ann")->uuid = "a1";
    s.commit();
  }
  auto s = session();
  ASSERT_TRUE(s.begin_write());
  s.get<Author>("a1")->name = "Anna";
  // The flush goes through the lock that begin_write took. If the session ended that transaction
  // to start a newer one, the other session below could get in between.
  s.flush();
  {
    // With a waiting time of zero the second writer fails at once, so the test does not have to
    // wait to learn that the lock is held.
    auto impatient = session({.busy_timeout = std::chrono::milliseconds(0)});
    add_author(impatient, "Now");
    EXPECT_THROW(impatient.commit(), orm::OperationalError) << "the lock was let go before the commit";
  }
  s.commit();
  EXPECT_EQ(count_rows("author"), 1);
}

// A write the database refuses by ending the whole transaction itself (it does so when the file may not
// grow: a full disk, or here a page limit) leaves nothing of the transaction, and the session, inside a
// savepoint or not, begins its next transaction as if the failed one had been rolled back.
TEST_F(OrmTest, ATransactionTheDatabaseEndedLeavesTheSessionFreeToBeginAgain) {
  // Both rounds use the same file and their committed rows stay, so the second round takes other
  // keys.
  for (const bool in_savepoint : {false, true}) {
    SCOPED_TRACE(in_savepoint ? "in a savepoint" : "at the top");
    auto s = session();
    add_author(s, "Kept")->uuid = in_savepoint ? "k2" : "k1";
    s.commit();
    ASSERT_TRUE(s.begin_write());
    add_author(s, "Lost")->uuid = in_savepoint ? "l2" : "l1";
    s.flush();
    // Sets the page limit to the number of pages the file has now, so the next write that needs a
    // new page fails as if the disk were full.
    s.connection().exec("PRAGMA max_page_count = " +
                        std::to_string(s.connection().query("PRAGMA page_count").at(0).at(0).as_integer()));
    std::optional<orm::Savepoint> savepoint;
    if (in_savepoint) savepoint.emplace(s.begin_nested());
    // The 200 names of 2000 characters come to about 400,000 bytes, far more than the free space
    // in the present pages, so an insert among them must hit the limit.
    EXPECT_ANY_THROW({
      for (int i = 0; i < 200; ++i) add_author(s, std::string(2000, 'x'))->uuid = "big" + std::to_string(i);
      s.flush();
    });
    // A nonzero answer means that SQLite is in no transaction any more, that is, it has rolled
    // back by itself. The test has a point only in this state, so it stops here otherwise.
    ASSERT_TRUE(sqlite3_get_autocommit(s.connection().raw())) << "the database kept its transaction";
    // The savepoint no longer exists in the database, and neither does the transaction the next
    // line rolls back. Both calls have to accept this and just bring the session's own state in
    // line.
    if (savepoint) savepoint->rollback();
    s.rollback();
    // Lifts the limit again, as the insert that follows may need new pages.
    s.connection().exec("PRAGMA max_page_count = 1073741823");
    add_author(s, "After")->uuid = in_savepoint ? "a2" : "a1";
    s.commit();
  }
  auto s = raw_session();
  std::vector<std::string> names;
  for (const auto& row : s.execute("SELECT uuid FROM author ORDER BY uuid"))
    names.push_back(row.at(0).as_text());
  // In each round the first and the last author are committed. "Lost" was flushed before the
  // failure but belonged to the transaction the database ended, so l1 and l2 are missing along
  // with the big rows.
  EXPECT_EQ(names, (std::vector<std::string>{"a1", "a2", "k1", "k2"}));
}

TEST_F(OrmTest, FixedPointNoiseBelowTheScaleIsNoChange) {
  {
    auto s = session();
    auto a = add_author(s, "Ann");
    a->uuid = "a1";
    add_book(s, *a, "Dune", 9.99)->uuid = "b1";
    s.commit();
  }
  auto s = session();
  auto b = s.get<Book>("b1");
  // The price column keeps two decimals, and 9.990000001 rounds to 9.99, the value that was
  // loaded. Comparing the raw doubles would report a change and cause a needless update.
  b->price = 9.99 + 1e-9;
  EXPECT_FALSE(s.has_changes(*b));
}

TEST_F(OrmTest, SetFiresAttributeListenersAndMarksTheAttributeEvenForAnEqualValue) {
  std::vector<std::string> seen;
  events_->on_set(orm::Target::table("author"), "name",
                  [&](orm::Session&, orm::Record&, const Value& n, const Value& o) {
                    seen.push_back(o.as_text() + "->" + n.as_text());
                  });
  int updates = 0;
  events_->before_update(orm::Target::table("author"), [&](orm::Session&, orm::Record&) { ++updates; });
  {
    auto s = session();
    add_author(s, "Ann")->uuid = "a1";
    s.commit();
  }
  auto s = session();
  auto a = s.get<Author>("a1");
  s.set(*a, "name", "Ann");
  // One entry is expected although the name was also assigned in add_author and filled by the
  // load: neither of these goes through Session::set, which is what fires the listener.
  EXPECT_EQ(seen, std::vector<std::string>{"Ann->Ann"});
  EXPECT_FALSE(s.has_changes(*a));
  EXPECT_EQ(s.dirty_objects().size(), 1u);  // marked, though no value changed
  s.flush();
  EXPECT_EQ(updates, 1);  // before-update ran; there was nothing to write
  EXPECT_TRUE(s.dirty_objects().empty());
  s.set(*a, "name", "Bo");
  EXPECT_EQ(a->name, "Bo");
  EXPECT_EQ(seen.back(), "Ann->Bo");
}

TEST_F(OrmTest, RefreshAndExpireReReadTheRow) {
  {
    auto s = session();
    add_author(s, "Ann")->uuid = "a1";
    s.commit();
  }
  auto s = session();
  auto a = s.get<Author>("a1");
  {
    auto other = raw_session();
    other.execute("UPDATE author SET name = 'Other' WHERE uuid = 'a1'");
    other.commit();
  }
  s.commit();  // end the read transaction so the other writer's change is visible
  // get returns the object the session already holds and does not read the row again, so the name
  // changed elsewhere stays unseen until the object is expired.
  EXPECT_EQ(s.get<Author>("a1")->name, "Ann");
  s.expire(*a);
  EXPECT_EQ(s.get<Author>("a1")->name, "Other");
  a->name = "local";
  // A refresh overwrites the members with the row, and the unsaved "local" is lost. The snapshot
  // is renewed too, which is why no change is left afterwards.
  s.refresh(*a);
  EXPECT_EQ(a->name, "Other");
  EXPECT_FALSE(s.has_changes(*a));
}

TEST_F(OrmTest, InfoMapBelongsToTheSession) {
  auto s = session();
  EXPECT_FALSE(s.info_flag("is_sync_operation"));
  s.info()["is_sync_operation"] = true;
  EXPECT_TRUE(s.info_flag("is_sync_operation"));
  s.info()["pending"] = std::set<std::string>{"x"};
  // The cast to a reference reaches the set inside the map and does not copy it. It has to name
  // the exact stored type, or std::any_cast throws.
  EXPECT_EQ(std::any_cast<std::set<std::string>&>(s.info()["pending"]).size(), 1u);
  EXPECT_FALSE(session().info_flag("is_sync_operation"));
}

// ---- events ----------------------------------------------------------------------------------------

TEST_F(OrmTest, EventsFireInTheDocumentedOrder) {
  std::vector<std::string> log;
  // Makes a listener that logs its label and the table of the record. The label is captured by
  // copy because the parameter is gone when the listener runs, while log is captured by reference
  // and outlives the session.
  auto record = [&](std::string what) {
    return [&log, what](orm::Session&, orm::Record& r) { log.push_back(what + ":" + r.table().name()); };
  };
  // Registered farthest mixin first; they still fire nearest mixin first, then all tables, then the table.
  events_->before_insert(orm::Target::table("book"), record("insert/book"));
  events_->before_insert(orm::Target::mixin("stamped"), record("insert/stamped"));
  events_->before_insert(orm::Target::all(), record("insert/all"));
  events_->before_insert(orm::Target::mixin("branched"), record("insert/branched"));
  events_->before_update(orm::Target::mixin("stamped"), record("update/stamped"));
  events_->before_flush([&](orm::Session& s) {
    log.push_back("before_flush new=" + std::to_string(s.new_objects().size()) +
                  " dirty=" + std::to_string(s.dirty_objects().size()) +
                  " deleted=" + std::to_string(s.deleted_objects().size()));
  });
  events_->after_flush([&](orm::Session&, const orm::FlushResult& r) {
    log.push_back("after_flush " + std::to_string(r.inserted.size()) + "/" +
                  std::to_string(r.updated.size()) + "/" + std::to_string(r.deleted.size()));
  });
  events_->before_commit([&](orm::Session&) { log.push_back("before_commit"); });
  events_->after_rollback([&](orm::Session&) { log.push_back("after_rollback"); });

  auto s = session();
  auto a = add_author(s, "Ann");
  add_book(s, *a, "Dune");
  s.commit();
  EXPECT_EQ(log, (std::vector<std::string>{
                     "before_commit",
                     "before_flush new=2 dirty=0 deleted=0",  // the book joined through the collection
                     "insert/branched:author",
                     "insert/stamped:author",
                     "insert/all:author",
                     "insert/branched:book",  // parent table first
                     "insert/stamped:book",
                     "insert/all:book",
                     "insert/book:book",
                     "after_flush 2/0/0",
                 }));
  // The log is emptied so that the second half shows one flush alone. The author is changed and
  // its book removed, which gives one dirty and one deleted object, and after_flush reports them
  // as 0/1/1.
  log.clear();
  a->name = "Anna";
  s.remove(a->books.at(0));
  a->books.clear();
  s.flush();
  s.rollback();
  EXPECT_EQ(log, (std::vector<std::string>{"before_flush new=0 dirty=1 deleted=1", "update/stamped:author",
                                           "after_flush 0/1/1", "after_rollback"}));
}

TEST_F(OrmTest, BeforeFlushCanTurnADeleteIntoAnUpdate) {
  // Both ways a listener can keep the row: cancel the delete, or take the object out and add it back.
  const std::function<void(orm::Session&, const std::shared_ptr<orm::Record>&)> keep_ways[] = {
      [](orm::Session& s, const std::shared_ptr<orm::Record>& r) { s.cancel_delete(*r); },
      [](orm::Session& s, const std::shared_ptr<orm::Record>& r) {
        s.expunge(*r);
        s.add(r);
      },
  };
  for (const auto& keep : keep_ways) {
    auto events = std::make_shared<orm::Events>();
    events->before_flush([&keep](orm::Session& s) {
      for (const auto& r : s.deleted_objects()) {
        // The tag is the mixin's name, so the listener handles any model built on "stamped" and
        // passes over the others.
        if (!r->table().has_tag("stamped")) continue;
        // Record and Stamped are unrelated base classes of the model, so only a dynamic_cast can
        // get from one to the other.
        auto* stamped = dynamic_cast<Stamped*>(r.get());
        // Without this test the row could never be deleted: the first removal sets the mark and
        // keeps the row, and the second one finds the mark and lets the delete go ahead.
        if (stamped->deleted) continue;  // already soft-deleted: really delete it
        stamped->deleted = true;
        keep(s, r);
      }
    });
    {
      auto s = raw_session();
      s.execute("DELETE FROM author");
      s.commit();
      // Done in a session without events, so the author is prepared without passing the listener
      // under test.
      add_author(s, "Ann")->uuid = "a1";
      s.commit();
    }
    orm::Session s(open_file(path_), events);
    s.remove(s.get<Author>("a1"));
    s.commit();
    EXPECT_EQ(count_rows("author"), 1);
    EXPECT_EQ(raw_session().execute("SELECT deleted FROM author").at(0).at(0), Value(1));
    // The row is still there with deleted set to 1, so this second removal takes the early exit in
    // the listener and the count drops to 0.
    s.remove(s.get<Author>("a1"));
    s.commit();
    EXPECT_EQ(count_rows("author"), 0);
  }
}

TEST_F(OrmTest, AfterFlushAddsRowsInTheSameTransaction) {
  events_->after_flush([](orm::Session& s, const orm::FlushResult& r) {
    auto audit = [&](const std::shared_ptr<orm::Record>& rec, const char* action) {
      // AuditEntry is not built on the mixins, so the entries that this listener adds are passed
      // over and do not lead to entries about themselves.
      if (!rec->table().has_tag("stamped")) return;
      auto e = std::make_shared<AuditEntry>();
      e->table_name = rec->table().name();
      // After the flush the generated uuid is in the object, so it can be read by column name
      // without knowing the model's type.
      e->record_uuid = rec->table().get(*rec, "uuid").as_text();
      e->action = action;
      s.add(e);
    };
    for (const auto& x : r.inserted) audit(x, "INSERT");
    for (const auto& x : r.updated) audit(x, "UPDATE");
  });
  {
    auto s = session();
    auto a = add_author(s, "Ann");
    add_book(s, *a, "Dune");
    s.flush();
    // One entry for the author and one for the book. They were added while the flush was ending,
    // and the rollback below has to take them away together with the rows they describe.
    EXPECT_EQ(s.query<AuditEntry>().count(), 2);
    s.rollback();
  }
  EXPECT_EQ(count_rows("audit_entry"), 0);
  EXPECT_EQ(count_rows("author"), 0);
  {
    auto s = session();
    auto a = add_author(s, "Ann");
    s.commit();
    a->name = "Anna";
    s.commit();
  }
  auto s = raw_session();
  auto rows = s.execute("SELECT action FROM audit_entry ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  // The first commit logged an INSERT and the second, which changed the name alone, an UPDATE.
  EXPECT_EQ(rows[1][0], Value("UPDATE"));
}

TEST_F(OrmTest, AFailingListenerRollsEverythingBackAndRestoresTheSession) {
  {
    auto s = session();
    add_author(s, "Ann")->uuid = "a1";
    s.commit();
  }
  events_->before_insert(orm::Target::table("book"), [](orm::Session&, orm::Record& r) {
    // Refuses the second of the two books, so by then the flush may have written other rows, and
    // all of them have to be undone.
    if (static_cast<Book&>(r).title == "bad") throw std::runtime_error("refused");
  });
  int rollbacks = 0;
  events_->after_rollback([&](orm::Session&) { ++rollbacks; });
  auto s = session();
  auto a = s.get<Author>("a1");
  a->name = "Changed";
  auto fresh = add_author(s, "New");
  add_book(s, *fresh, "good");
  add_book(s, *fresh, "bad");
  EXPECT_THROW(s.commit(), std::runtime_error);
  EXPECT_EQ(rollbacks, 1);
  EXPECT_FALSE(s.in_transaction());
  // The rollback drops the unsaved "Changed" as well: a persistent object is read again from the
  // database, and a new one goes back to being transient, outside the session.
  EXPECT_EQ(a->name, "Ann");  // re-read from the database
  EXPECT_EQ(a->state(), orm::ObjectState::kPersistent);
  EXPECT_EQ(fresh->state(), orm::ObjectState::kTransient);
  EXPECT_TRUE(s.new_objects().empty());
  EXPECT_EQ(count_rows("author"), 1);
  EXPECT_EQ(count_rows("book"), 0);
  EXPECT_EQ(raw_session().execute("SELECT name FROM author").at(0).at(0), Value("Ann"));
  a->name = "Works";  // the session goes on
  s.commit();
  EXPECT_EQ(raw_session().execute("SELECT name FROM author").at(0).at(0), Value("Works"));
}

// A before-flush listener that writes an audit row per new author, for itself, and lets the session go
// of it once written: the form of the outbox's hook.
void audit_new_authors(orm::Events& events) {
  events.before_flush([](orm::Session& s) {
    for (const auto& r : s.new_objects()) {
      // Each model has a single Table object, so comparing addresses tells whether the record is
      // an author. The audit entries themselves fail this test and are not audited.
      if (&r->table() != &Author::orm_table()) continue;
      auto e = std::make_shared<AuditEntry>();
      e->table_name = "author";
      // Holds the author's name and not its key, and audit_of looks entries up by this name.
      e->record_uuid = static_cast<Author&>(*r).name;
      e->action = "INSERT";
      s.add(e);
      s.release_after_flush(e);
    }
  });
}

// Returns null when there is no such entry. As with other queries, pending changes are flushed
// before it runs, so calling it may itself write rows.
std::shared_ptr<AuditEntry> audit_of(orm::Session& s, const std::string& name) {
  return s.query<AuditEntry>().filter_by("record_uuid", Value(name)).first();
}

TEST_F(OrmTest, ARowReleasedAfterFlushIsWrittenThenLetGoAndFoundAgainByQuery) {
  audit_new_authors(*events_);
  auto s = session();
  auto ann = add_author(s, "Ann");
  s.flush();
  EXPECT_TRUE(s.contains(*ann)) << "only the released row goes";
  const auto written = s.execute("SELECT id FROM audit_entry WHERE record_uuid = 'Ann'");
  ASSERT_EQ(written.size(), 1u);
  // Asks by table and key whether the session holds an object for the row. The row is in the
  // database by now, and the object for it has been let go.
  EXPECT_FALSE(s.held(AuditEntry::orm_table(), written[0][0]));
  auto found = audit_of(s, "Ann");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->action, "INSERT");
  // Found again it is a new object of the session, which keeps it as any other: a change of it is written.
  found->action = "UPDATE";
  add_author(s, "Bob");
  s.commit();
  EXPECT_TRUE(s.contains(*found));
  EXPECT_EQ(raw_session().execute("SELECT action FROM audit_entry WHERE record_uuid = 'Ann'").at(0).at(0),
            Value("UPDATE"));
  EXPECT_EQ(count_rows("audit_entry"), 2);
  // A record released while the session holds it unchanged goes at the next flush, with nothing to write.
  s.release_after_flush(found);
  s.flush();
  EXPECT_FALSE(s.contains(*found));
  EXPECT_EQ(found->state(), orm::ObjectState::kDetached);
  // The record was let go by the flush before and is now detached, and a session refuses to
  // release an object it does not hold.
  EXPECT_THROW(s.release_after_flush(found), orm::ProgrammingError);
}

// A row let go of and then rolled back away: the session matches the database again, whether the whole
// transaction or a savepoint around the row is rolled back, and a failed flush releases nothing it
// did not write.
TEST_F(OrmTest, RollingBackAReleasedRowLeavesTheSessionAsTheDatabaseIs) {
  audit_new_authors(*events_);
  {
    auto s = session();
    add_author(s, "Ann");
    s.flush();
    s.rollback();
    EXPECT_FALSE(audit_of(s, "Ann"));
    // The same author is added again after the rollback, so an entry left over from the first
    // attempt would show up as a second "Ann INSERT" in the list checked below.
    add_author(s, "Ann");
    s.commit();
    EXPECT_TRUE(audit_of(s, "Ann"));
  }
  {
    auto s = session();
    auto outer = add_author(s, "Outer");
    s.flush();
    {
      auto sp = s.begin_nested();
      add_author(s, "Inner");
      s.flush();
      ASSERT_TRUE(audit_of(s, "Inner"));
      // Undoes the inner author and its audit entry, which had been found again and was held by
      // the session at that moment. The entry for "Outer" was written before the savepoint and has
      // to stay.
      sp.rollback();
    }
    EXPECT_FALSE(audit_of(s, "Inner"));
    auto kept = audit_of(s, "Outer");
    ASSERT_TRUE(kept) << "the outer transaction keeps its released row";
    kept->action = "KEPT";
    s.commit();
    EXPECT_EQ(outer->state(), orm::ObjectState::kPersistent);
  }
  std::vector<std::string> audits;
  for (const auto& row : raw_session().execute("SELECT record_uuid || ' ' || action FROM audit_entry ORDER BY id"))
    audits.push_back(row.at(0).as_text());
  EXPECT_EQ(audits, (std::vector<std::string>{"Ann INSERT", "Outer KEPT"}));
  {
    events_->before_insert(orm::Target::table("author"), [](orm::Session&, orm::Record& r) {
      if (static_cast<Author&>(r).name == "bad") throw std::runtime_error("refused");
    });
    auto s = session();
    add_author(s, "bad");
    // The before-flush listener had already staged an audit entry when the author was refused. It
    // must neither be written nor be released later, so the final count is 3: Ann, Outer and Cy.
    EXPECT_THROW(s.flush(), std::runtime_error);
    EXPECT_FALSE(s.in_transaction());
    add_author(s, "Cy");
    s.commit();
  }
  EXPECT_EQ(count_rows("audit_entry"), 3);
  EXPECT_EQ(count_rows("author"), 3);
}

// ---- errors and locking ----------------------------------------------------------------------------

TEST_F(OrmTest, ConstraintViolationsAreTypedAndNameTheConstraint) {
  // Each case makes one kind of violation and names what the error must carry. The foreign key
  // case has no columns and no constraint, since SQLite does not say which key failed.
  struct Case {
    const char* what;
    std::function<void(orm::Session&)> write;
    orm::ConstraintKind kind;
    std::vector<std::string> columns;
    std::string constraint;
  } cases[] = {
      {"unique index",
       [this](orm::Session& s) {
         add_author(s, "A")->email = "x@y";
         add_author(s, "B")->email = "x@y";
       },
       orm::ConstraintKind::kUnique,
       {"email"},
       "ix_author_email"},
      {"unique constraint",
       [this](orm::Session& s) {
         auto a = add_author(s, "A");
         add_book(s, *a, "Same");
         // Flushed here so that the author's generated uuid is known and can be copied into a
         // second book by hand. That book is added directly and not through the collection.
         s.flush();
         auto b = std::make_shared<Book>();
         b->author_uuid = a->uuid;
         b->title = "Same";
         s.add(b);
       },
       orm::ConstraintKind::kUnique,
       {"author_uuid", "title"},
       "uq_book_author_title"},
      {"not null",
       [](orm::Session& s) { s.execute("INSERT INTO author (uuid) VALUES ('x')"); },
       orm::ConstraintKind::kNotNull,
       {"name"},
       ""},
      {"foreign key",
       [](orm::Session& s) {
         auto b = std::make_shared<Book>();
         b->author_uuid = "nobody";
         b->title = "Orphan";
         s.add(b);
       },
       orm::ConstraintKind::kForeignKey,
       {},
       ""},
  };
  for (const auto& c : cases) {
    auto s = session();
    // Both calls stand inside the try, because the raw statement fails at once while the staged
    // objects fail in the flush that the commit makes.
    try {
      c.write(s);
      s.commit();
      ADD_FAILURE() << c.what << ": no error";
    } catch (const orm::IntegrityError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.what;
      EXPECT_EQ(e.columns(), c.columns) << c.what;
      // SQLite's message for a unique violation gives the columns and not the index, so the name
      // has to be found from the table's indexes.
      EXPECT_EQ(e.constraint(), c.constraint) << c.what;
    }
    // Each case has to leave the table empty, as the next one runs on the same file.
    EXPECT_EQ(count_rows("author"), 0) << c.what;
  }
}

// A page may show an error's message; the statement it failed in (SQL, which may quote the values it
// was given) goes to the log only. Any other error's text passes whole, brackets included.
TEST_F(OrmTest, ErrorsKeepWhatAPersonMayReadApartFromTheStatement) {
  // The message is the part a person may see, and has_statement tells whether the error also
  // carries SQL, which is false when the session refuses a call before any statement is made.
  struct Case {
    const char* what;
    std::function<void(orm::Session&)> fail;
    std::string message;
    bool has_statement;
  };
  const std::vector<Case> cases = {
      {"constraint of a flush",
       [this](orm::Session& s) {
         add_author(s, "A")->email = "a@example.com";
         s.flush();
         add_author(s, "B")->email = "a@example.com";
         s.flush();
       },
       "UNIQUE constraint failed: author.email", true},
      {"statement the database cannot run",
       [](orm::Session& s) { s.execute("SELECT secret FROM nowhere WHERE code = 'x'"); },
       "no such table: nowhere", true},
      {"parameter left unbound", [](orm::Session& s) { s.execute("SELECT 1 WHERE 'x' = :code", {}); },
       "no value for parameter :code", true},
      {"two statements in one text", [](orm::Session& s) { s.execute("SELECT 1; SELECT 2"); },
       "more than one statement in one query", true},
      {"misuse with no statement", [](orm::Session& s) { s.add(std::shared_ptr<Author>()); },
       "add of a null record", false},
  };
  for (const auto& c : cases) {
    auto s = session();
    try {
      c.fail(s);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const orm::Error& e) {
      EXPECT_EQ(e.message(), c.message) << c.what;
      EXPECT_EQ(orm::person_text(e), c.message) << c.what;
      EXPECT_EQ(e.statement().empty(), !c.has_statement) << c.what;
      // The log's form keeps the statement after the message.
      EXPECT_EQ(std::string(e.what()), c.has_statement ? c.message + " [" + e.statement() + "]" : c.message)
          << c.what;
    }
  }
  // A text of another layer is its own: a name in brackets is no statement to cut off.
  EXPECT_EQ(orm::person_text(std::invalid_argument("Insufficient stock for Cable [2m]")),
            "Insufficient stock for Cable [2m]");
  // Text after the first line break is cut off. In the next check this applies to the message
  // alone, and the statement "COMMIT" does not appear at all.
  EXPECT_EQ(orm::person_text(std::runtime_error("first line\nsecond line")), "first line");
  EXPECT_EQ(orm::person_text(orm::OperationalError("disk I/O error\nat page 7", 10, "COMMIT")),
            "disk I/O error");
}

TEST_F(OrmTest, WritersWaitForTheLockInsteadOfFailing) {
  auto holder = session({.begin_immediate = true});
  holder.execute("SELECT 1");  // BEGIN IMMEDIATE: the write lock is held from here
  {
    auto impatient = session({.busy_timeout = std::chrono::milliseconds(0)});
    add_author(impatient, "Now");
    try {
      impatient.commit();
      ADD_FAILURE() << "wrote while another writer held the lock";
    } catch (const orm::OperationalError& e) {
      // The low byte is the primary result code. An extended code such as SQLITE_BUSY_SNAPSHOT,
      // 517, gives 517 & 0xff = 5, which is SQLITE_BUSY, so each form of busy passes.
      EXPECT_EQ(e.code() & 0xff, SQLITE_BUSY);
    }
  }
  std::atomic<bool> done = false;
  // The session is opened inside the thread, so its connection is used by that thread alone. done
  // is atomic because the main thread reads it while the writer is still running.
  std::thread writer([&] {
    auto patient = session({.busy_timeout = std::chrono::seconds(30)});
    add_author(patient, "Later");
    patient.commit();
    done = true;
  });
  // Gives the writer time to reach the lock. It must still be waiting afterwards, and its limit of
  // 30 seconds is far from used up.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done);
  holder.commit();
  writer.join();
  EXPECT_TRUE(done);
  // The impatient author was never written, so the one row is "Later".
  EXPECT_EQ(count_rows("author"), 1);
}

// A read transaction keeps its snapshot; ending it lets the session see later commits, but only when
// it would lose nothing.
TEST_F(OrmTest, EndingAReadTransactionShowsLaterCommitsAndNeverDropsWork) {
  {
    auto handle = open_file(path_);
    // The mode is stored in the file and stays after this connection is closed. It is needed here
    // because the writer below has to commit while the reader keeps its transaction open.
    ASSERT_EQ(sqlite3_exec(handle.get(), "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  auto reader = session();
  EXPECT_EQ(reader.query<Author>().count(), 0);
  {
    auto writer = session();
    add_author(writer, "New");
    writer.commit();
  }
  EXPECT_EQ(reader.query<Author>().count(), 0) << "the snapshot of the first read";
  // Nothing is pending and nothing was written, so the transaction can end without loss, and the
  // next query starts a new one on the current state.
  EXPECT_TRUE(reader.end_read_transaction());
  EXPECT_FALSE(reader.in_transaction());
  EXPECT_EQ(reader.query<Author>().count(), 1);

  add_author(reader, "Pending");
  // The three refusals are separate stages: an object not yet written, a row written but not
  // committed, and a write made by plain SQL that no object shows. Ending the transaction would
  // lose the work in each of them.
  EXPECT_FALSE(reader.end_read_transaction()) << "unsaved object";
  reader.flush();
  EXPECT_FALSE(reader.end_read_transaction()) << "flushed row";
  reader.commit();
  reader.execute("UPDATE author SET name = 'Renamed' WHERE name = 'New'");
  EXPECT_FALSE(reader.end_read_transaction()) << "raw write";
  reader.commit();
  {
    auto sp_session = session();
    sp_session.query<Author>().count();
    // Declared after its session, so it is destroyed first and its rollback still has a live
    // session to work on.
    auto sp = sp_session.begin_nested();
    EXPECT_FALSE(sp_session.end_read_transaction()) << "open savepoint";
  }
  EXPECT_EQ(count_rows("author"), 2);
  auto check = raw_session();
  EXPECT_EQ(check.execute("SELECT COUNT(*) FROM author WHERE name = 'Renamed'").at(0).at(0).as_integer(), 1);
}

// ---- savepoints ------------------------------------------------------------------------------------

TEST_F(OrmTest, SavepointRollbackKeepsTheOuterWork) {
  auto s = session();
  auto outer = add_author(s, "Outer");
  {
    auto sp = s.begin_nested();
    add_author(s, "Inner");
    outer->name = "Outer changed inside";
    // Writes the new author and the changed name inside the savepoint, so the rollback has both an
    // insert and an update to undo in the database and in the objects.
    s.flush();
    EXPECT_EQ(s.query<Author>().count(), 2);
    sp.rollback();
  }
  EXPECT_EQ(outer->name, "Outer");
  // The outer author is persistent and keeps its row, so it must have been written before the
  // savepoint began. Had its insert come after that point, the rollback would have removed it.
  EXPECT_EQ(outer->state(), orm::ObjectState::kPersistent);
  {
    auto sp = s.begin_nested();
    add_author(s, "Kept");
    sp.commit();
  }
  {
    // Leaves the scope without a commit, which rolls the savepoint back. An early return or an
    // exception between these lines would have the same effect.
    auto sp = s.begin_nested();
    add_author(s, "Dropped by scope");
  }  // no commit: rolled back
  s.commit();
  auto rows = raw_session().execute("SELECT name FROM author ORDER BY name");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], Value("Kept"));
  EXPECT_EQ(rows[1][0], Value("Outer"));
}

TEST_F(OrmTest, AFailedFlushInsideASavepointUndoesOnlyTheSavepoint) {
  events_->before_insert(orm::Target::table("author"), [](orm::Session&, orm::Record& r) {
    if (static_cast<Author&>(r).name == "bad") throw std::runtime_error("refused");
  });
  auto s = session();
  add_author(s, "Outer");
  auto sp = s.begin_nested();
  add_author(s, "bad");
  EXPECT_THROW(s.flush(), std::runtime_error);
  // The failed flush has already rolled the savepoint back, so it is no longer active, while the
  // transaction around it goes on and can commit "Outer".
  EXPECT_FALSE(sp.active());
  EXPECT_TRUE(s.in_transaction());
  s.commit();
  EXPECT_EQ(count_rows("author"), 1);
}

// ---- relationships ---------------------------------------------------------------------------------

TEST_F(OrmTest, ChildrenAreSavedWithTheirParentOrderedAndOrphansDeleted) {
  {
    auto s = session();
    auto a = add_author(s, "Ann");
    a->uuid = "a1";
    add_book(s, *a, "C");
    add_book(s, *a, "A");
    add_book(s, *a, "B");
    s.commit();
  }
  auto s = session();
  auto a = s.get<Author>("a1");
  // Loading the author does not load its books. Session::children makes the query on demand and
  // fills the same collection that a->books shows.
  EXPECT_FALSE(a->books.loaded());
  auto& books = s.children(*a, "books");
  ASSERT_EQ(books.size(), 3u);
  EXPECT_EQ(a->books.at(0)->title, "A");  // the relationship's order
  // By title the order is A, B, C, although they were added as C, A, B, so index 1 is "B". The
  // pointer is kept because the collection lets go of the book on the next line.
  auto orphan = a->books.at(1);
  a->books.remove(*orphan);        // "B" becomes an orphan
  EXPECT_TRUE(s.has_changes(*a));  // a collection change counts as a change of the parent
  s.commit();
  // The relationship is declared with delete_orphan, so taking a book out of the collection
  // deletes its row at the flush and does not just clear its author.
  EXPECT_EQ(orphan->state(), orm::ObjectState::kDeleted);
  EXPECT_EQ(count_rows("book"), 2);
  auto kept = a->books.at(0);
  s.remove(a);
  s.flush();
  // The database would remove the row by its own cascade, but then the object would still pass for
  // a stored one. The session deletes the children it holds itself, so their state is right.
  EXPECT_EQ(kept->state(), orm::ObjectState::kDeleted);  // deleted by the session, not only by the database
  s.commit();
  EXPECT_EQ(count_rows("book"), 0);
  EXPECT_EQ(count_rows("author"), 0);
}

TEST_F(OrmTest, OneQueryLoadsTheChildrenOfAThousandParents) {
  {
    auto s = session();
    for (int i = 0; i < 1000; ++i) {
      // Author number i gets i % 3 books, so there are authors with none, one and two, and an
      // author without books must still end up with a loaded, empty collection.
      auto a = add_author(s, "author " + std::to_string(i));
      for (int j = 0; j < i % 3; ++j) add_book(s, *a, "book " + std::to_string(j));
    }
    s.commit();
  }
  auto s = session();
  int child_queries = 0;
  // Counts statements as SQLite starts them, which also catches queries the session makes on its
  // own. The callback is a plain C function pointer, so the lambda captures nothing and reaches
  // the counter through ctx.
  sqlite3_trace_v2(
      s.connection().raw(), SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void* stmt, void*) -> int {
        std::string sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
        // Looks for the quoted table name, so the query for the authors is not counted.
        if (sql.find("FROM \"book\"") != std::string::npos) ++*static_cast<int*>(ctx);
        return 0;
      },
      &child_queries);
  auto authors =
      s.query<Author>().where("name LIKE :p", {{"p", "author %"}}).order_by("name").load("books").all();
  ASSERT_EQ(authors.size(), 1000u);
  // One query per parent would make this 1000. The number has to stay at 1 however many authors
  // the first query finds.
  EXPECT_EQ(child_queries, 1);
  std::size_t total = 0;
  for (const auto& a : authors) {
    EXPECT_TRUE(a->books.loaded());
    total += a->books.size();
  }
  EXPECT_EQ(total, 999u);  // 333 authors with one book, 333 with two

  // The explicit loader takes any set of parents, in statements of at most 500 keys.
  auto s2 = session();
  auto again = s2.query<Author>().all();
  s2.load(again, "books");
  EXPECT_EQ(again[2]->books.size(), 2u);
}

TEST_F(OrmTest, RowsThatReferToEachOtherAreWrittenInOneFlush) {
  auto s = session();
  auto shop = std::make_shared<Shop>();
  auto person = std::make_shared<Person>();
  shop->uuid = "s1";
  person->uuid = "p1";
  // Each row names the other, so whichever is inserted first would point at a row that is not
  // there yet. Sorting by parent table cannot solve this, and the flush has to deal with the cycle
  // in another way.
  shop->owner_uuid = "p1";
  person->shop_uuid = "s1";
  s.add(shop);
  s.add(person);
  s.commit();  // foreign keys are enforced by the test connections
  auto rows = raw_session().execute("SELECT owner_uuid, (SELECT shop_uuid FROM person) FROM shop").at(0);
  EXPECT_EQ(rows[0], Value("p1"));
  EXPECT_EQ(rows[1], Value("s1"));
  // However the two references were written, the snapshot must match the finished row, so that the
  // next flush does not write the shop again.
  EXPECT_FALSE(s.has_changes(*shop));
}

}  // namespace
