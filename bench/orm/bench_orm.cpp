// Cost of the session against bare prepared statements: 10,000 inserts in one transaction, and loading
// 10,000 parents with one child collection each. Goal: the session path at most twice the bare one.
// Then a figure (no goal): the cost of one small statement (an execute of a keyed SELECT, a get of a
// key no row has) while the session holds 10,000 and 100,000 unchanged records, beside the same
// statement in a session that holds none (the anchor). Before each statement the autoflush asks
// whether any held record changed, so the figure is what holding records costs every statement.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <unordered_map>

#include "platform/orm/orm.h"

namespace orm = kov::orm;
using orm::Value;

namespace {

// The inserts, the loaded file, the row checks and the items-processed counts share this one size,
// so changing it keeps them in step. HeldSession takes its own count.
constexpr int kRows = 10000;

// Keys of the length the data model uses (36-character uuid text).
std::string key(const char* kind, int i) {
  // The kind is cut to eight characters and the number padded to twelve digits: kind "orderkey"
  // with 42 gives "orderkey-0000-4000-8000-000000000042", 36 characters plus the terminator.
  // Because of the padding, text order is number order, so ORDER BY uuid returns the orders as
  // they were numbered.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.8s-0000-4000-8000-%012d", kind, i);
  return buf;
}

// Declared ahead because Order's collection names the type before its definition.
struct Line;

struct Order : orm::Model<Order> {
  std::string uuid;
  std::string name;
  double total = 0;
  orm::Timestamp created_at{};
  bool deleted = false;
  std::optional<std::string> note;
  nlohmann::json meta = nlohmann::json::object();
  orm::Collection<Line> lines;
  static const orm::Table& orm_table();
};

struct Line : orm::Model<Line> {
  std::string uuid;
  std::string order_uuid;
  double quantity = 0;
  static const orm::Table& orm_table();
};

const orm::Table& Order::orm_table() {
  // The bare paths and HeldSession spell these columns out in their own SQL, in this order, so a
  // column added or moved here has to be changed there too. The relation name "lines" is the
  // string BM_LoadSession passes to load, and "order_uuid" is the child column that ties a line to
  // its order.
  static const orm::Table t = orm::Table::builder<Order>("orders")
                                  .column("uuid", &Order::uuid, orm::col().length(36).primary_key())
                                  .column("name", &Order::name, orm::col().length(100).not_null())
                                  .column("total", &Order::total, orm::col().numeric(15, 2))
                                  .column("created_at", &Order::created_at)
                                  .column("deleted", &Order::deleted, orm::col().index())
                                  .column("note", &Order::note, orm::col().text())
                                  .column("meta", &Order::meta)
                                  .one_to_many("lines", &Order::lines, "order_uuid")
                                  .build();
  return t;
}

const orm::Table& Line::orm_table() {
  static const orm::Table t =
      orm::Table::builder<Line>("line")
          .column("uuid", &Line::uuid, orm::col().length(36).primary_key())
          .column("order_uuid", &Line::order_uuid, orm::col().length(36).index().references("orders", "uuid"))
          .column("quantity", &Line::quantity, orm::col().numeric(10, 3))
          .build();
  return t;
}

orm::SqliteHandle open_memory() {
  // Each open of ":memory:" gives a private, empty database that lasts as long as its connection,
  // so sessions made this way never see each other's rows.
  sqlite3* db = nullptr;
  sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  return orm::SqliteHandle(db);
}

std::unique_ptr<orm::Session> fresh_session() {
  auto s = std::make_unique<orm::Session>(open_memory());
  orm::create_all(*s, {&Order::orm_table(), &Line::orm_table()});
  // Ends any transaction left from creating the tables. BM_InsertBare and HeldSession issue a raw
  // BEGIN on this connection, which SQLite refuses inside an open transaction.
  s->commit();
  return s;
}

std::vector<Order> sample_orders() {
  std::vector<Order> out(kRows);
  for (int i = 0; i < kRows; ++i) {
    out[i].uuid = key("orderkey", i);
    out[i].name = "order " + std::to_string(i);
    out[i].total = i * 0.01;
    out[i].created_at = orm::utc_now();
  }
  return out;
}

// The objects exist before the clock starts, as the rows of the bare path do: what is timed is the
// session's own work (add, flush, commit).
void BM_InsertSession(benchmark::State& state) {
  auto rows = sample_orders();
  for (auto _ : state) {
    state.PauseTiming();
    // Every pass needs a new database: the same keys go in each time and would collide with the
    // previous pass's primary keys.
    auto s = fresh_session();
    std::vector<std::shared_ptr<Order>> objects;
    objects.reserve(rows.size());
    // Each pass adds its own copies, so no session is given an object that an earlier one has
    // held.
    for (const auto& r : rows) objects.push_back(std::make_shared<Order>(r));
    state.ResumeTiming();
    for (const auto& o : objects) s->add(o);
    s->commit();
    // Closing the session and freeing the objects stay off the clock. The clock must run again
    // before the loop comes round, since the next pass begins by pausing it.
    state.PauseTiming();
    s.reset();
    objects.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_InsertBare(benchmark::State& state) {
  auto rows = sample_orders();
  for (auto _ : state) {
    state.PauseTiming();
    auto s = fresh_session();
    state.ResumeTiming();
    sqlite3* db = s->connection().raw();
    // Without an explicit transaction SQLite would commit each insert by itself, and the
    // comparison with the single commit of the session path would not hold.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    orm::Statement st(db,
                      "INSERT INTO orders (uuid, name, total, created_at, deleted, note, meta) VALUES (?, ?, "
                      "?, ?, ?, ?, ?)");
    for (const auto& r : rows) {
      // A statement that has been stepped must be reset before new values can be bound to it; on
      // the first row this changes nothing.
      st.reset();
      // The values follow the order of the column list above. The total is rounded to the two
      // decimals its column declares, and an unset note becomes an SQL NULL.
      const Value values[] = {Value(r.uuid),
                              Value(r.name),
                              Value(std::round(r.total * 100) / 100),
                              Value(orm::format_timestamp(r.created_at)),
                              Value(r.deleted),
                              r.note ? Value(*r.note) : Value(),
                              Value(r.meta.dump())};
      // SQLite numbers parameters from 1, the array from 0.
      for (int i = 0; i < 7; ++i) st.bind_ref(i + 1, values[i]);
      st.step();
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// The loaded data set lives in a file so every iteration reads it through a new connection.
struct LoadFixture {
  std::string dir, path;
  LoadFixture() {
    // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kov_bench_orm_XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/bench.db";
    orm::Session s(open_file());
    orm::create_all(s, {&Order::orm_table(), &Line::orm_table()});
    for (int i = 0; i < kRows; ++i) {
      auto o = std::make_shared<Order>();
      o->uuid = key("orderkey", i);
      o->name = "order " + std::to_string(i);
      o->total = i * 0.01;
      o->created_at = orm::utc_now();
      auto l = std::make_shared<Line>();
      l->uuid = key("linekeys", i);
      l->quantity = 1.5;
      // The line is neither added to the session nor given an order_uuid; both come about through
      // the order's collection. BM_LoadBare depends on that key having been written.
      o->lines.add(l);
      s.add(o);
    }
    s.commit();
  }
  ~LoadFixture() { std::filesystem::remove_all(dir); }
  orm::SqliteHandle open_file() const {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    return orm::SqliteHandle(db);
  }
};

const LoadFixture& load_fixture() {
  // Built on the first call and kept until the program exits, so the repeated calls of both load
  // benchmarks read one file, and a run that selects neither never creates it.
  static const LoadFixture f;
  return f;
}

void BM_LoadSession(benchmark::State& state) {
  const auto& f = load_fixture();
  for (auto _ : state) {
    // Opening the file is timed here as in BM_LoadBare. A new session holds nothing from the pass
    // before, so every object is built again.
    orm::Session s(f.open_file());
    auto orders = s.query<Order>().order_by("uuid").load("lines").all();
    // A load that came back short would look fast, so it is reported as an error. The size is
    // tested first, which keeps orders[0] from being read on an empty result.
    if (orders.size() != kRows || orders[0]->lines.size() != 1) state.SkipWithError("wrong rows");
    benchmark::DoNotOptimize(orders);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// The same objects built by hand: one query for the parents, one for the children, joined in memory.
void BM_LoadBare(benchmark::State& state) {
  const auto& f = load_fixture();
  for (auto _ : state) {
    auto handle = f.open_file();
    sqlite3* db = handle.get();
    std::vector<std::shared_ptr<Order>> orders;
    // The map borrows its pointers; the orders vector owns the objects. Moving a shared_ptr into
    // the vector leaves the Order where it was, so the pointers stay good as the vector grows.
    std::unordered_map<std::string, Order*> by_key;
    {
      orm::Statement st(
          db, "SELECT uuid, name, total, created_at, deleted, note, meta FROM orders ORDER BY uuid");
      while (st.step()) {
        auto o = std::make_shared<Order>();
        o->uuid = st.column(0).as_text();
        o->name = st.column(1).as_text();
        o->total = st.column(2).as_real();
        o->created_at = *orm::parse_timestamp(st.column(3).as_text());
        o->deleted = st.column(4).as_bool();
        if (!st.column(5).is_null()) o->note = st.column(5).as_text();
        o->meta = nlohmann::json::parse(st.column(6).as_text());
        // Must come before the move below, which leaves o empty.
        by_key.emplace(o->uuid, o.get());
        orders.push_back(std::move(o));
      }
    }
    {
      orm::Statement st(db, "SELECT uuid, order_uuid, quantity FROM line ORDER BY rowid");
      while (st.step()) {
        auto l = std::make_shared<Line>();
        l->uuid = st.column(0).as_text();
        l->order_uuid = st.column(1).as_text();
        l->quantity = st.column(2).as_real();
        // at throws for a line whose order is not in the map, so the parents have to be read
        // first.
        by_key.at(l->order_uuid)->lines.add(l);
      }
    }
    if (orders.size() != kRows || orders[0]->lines.size() != 1) state.SkipWithError("wrong rows");
    benchmark::DoNotOptimize(orders);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// ---- a statement with records held ----------------------------------------------------------------

// A session over its own in-memory database of `rows` orders, holding every one of them unchanged.
struct HeldSession {
  std::unique_ptr<orm::Session> session = fresh_session();
  std::vector<std::shared_ptr<Order>> held;
  explicit HeldSession(int rows) {
    sqlite3* db = session->connection().raw();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    // Seeding goes past the session, so it holds no record until the query below loads them. Only
    // the first four columns vary; the others are constants in the SQL.
    orm::Statement st(db,
                      "INSERT INTO orders (uuid, name, total, created_at, deleted, note, meta) VALUES (?, ?, ?, "
                      "?, 0, NULL, '{}')");
    const Value at(orm::format_timestamp(orm::utc_now()));
    for (int i = 0; i < rows; ++i) {
      st.reset();
      const Value values[] = {Value(key("orderkey", i)), Value("order " + std::to_string(i)), Value(i * 0.01), at};
      for (int c = 0; c < 4; ++c) st.bind_ref(c + 1, values[c]);
      st.step();
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    // Keeps a shared_ptr to every loaded record for as long as this object lives. With zero rows
    // it stays empty, which marks the anchor session.
    held = session->query<Order>().all();
    if (static_cast<int>(held.size()) != rows) throw std::runtime_error("wrong rows");
    session->commit();
  }
};

// The median cost of one statement, in microseconds, over rounds of `per_round` statements.
template <class F>
double median_us(int per_round, F&& statement) {
  std::vector<double> rounds;
  for (int round = 0; round < 7; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < per_round; ++i) statement(i);
    // A round is timed as a whole and divided by its statements: 200 statements in 500 us count as
    // 2.5 us each.
    rounds.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
                     per_round);
  }
  std::sort(rounds.begin(), rounds.end());
  // Of the seven sorted rounds this is index 3, the fourth, so up to three slow outliers do not
  // move the figure.
  return rounds[rounds.size() / 2];
}

void statement_with_records_held() {
  struct Kind {
    const char* name;
    std::function<void(orm::Session&, int)> run;
  };
  const Kind kinds[] = {
      {"execute of a keyed SELECT",
       [](orm::Session& s, int i) {
         // With at most 200 statements a round, each key names an existing row in the two filled
         // sessions and none in the empty one.
         benchmark::DoNotOptimize(
             s.execute("SELECT name FROM orders WHERE uuid = :k", {{"k", key("orderkey", i % 1000)}}));
       }},
      {"get of an absent key",
       [](orm::Session& s, int i) { benchmark::DoNotOptimize(s.get<Order>(Value(key("nokey", i)))); }},
  };
  std::printf("\nFIGURE one statement while the session holds unchanged records (no goal)\n");
  std::vector<std::unique_ptr<HeldSession>> sessions;
  // The empty session has to come first: its time is the anchor the other two are divided by.
  for (int rows : {0, 10000, 100000}) sessions.push_back(std::make_unique<HeldSession>(rows));
  for (const Kind& kind : kinds) {
    double anchor = 0;
    for (const auto& held : sessions) {
      const int n = static_cast<int>(held->held.size());
      // Rounds are shorter with 100,000 held, but the result is per statement, so the figures
      // still compare.
      const double us = median_us(n >= 100000 ? 20 : 200, [&](int i) { kind.run(*held->session, i); });
      if (n == 0) {
        anchor = us;
        std::printf("%s, none held (anchor): %.2f us\n", kind.name, us);
      } else {
        // A ratio of 20.0 means 50 us against an anchor of 2.5 us; an anchor of zero prints 0.0
        // instead of dividing by it.
        std::printf("%s, %d held: %.2f us = %.1f x anchor\n", kind.name, n, us, anchor > 0 ? us / anchor : 0.0);
      }
    }
  }
}

}  // namespace

BENCHMARK(BM_InsertSession)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertBare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadSession)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadBare)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv; anything left over ends the program before a
  // benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs outside the benchmark library, so a benchmark filter does not leave it out.
  statement_with_records_held();
  return 0;
}
