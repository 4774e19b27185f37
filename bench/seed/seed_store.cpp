#include "seed/seed_store.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <unordered_map>

#include "models/catalogue.h"
#include "models/finance.h"
#include "models/logs.h"
#include "models/registry.h"
#include "models/rule_text.h"
#include "models/stock_sales.h"
#include "models/stock_totals.h"
#include "models/tenancy.h"

namespace kov::bench {
namespace {

// The seed writes as the only writer: a session that cannot become it is a fault of the seed.
void take_write_lock(orm::Session& session) {
  if (!session.begin_write()) throw std::logic_error("the seed's session cannot take the write lock");
}

using orm::Timestamp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Rows per transaction: large enough that commits cost nothing, small enough that the write-ahead log
// stays a few megabytes.
constexpr std::int64_t kRowsPerCommit = 20000;
constexpr double kUnitsPerCarton = 12;
constexpr int kDays = 730;
// The seeding connection's page cache, in KiB. Every table carries half a dozen indexes over random
// uuids, so inserts touch pages all over the file; with the default cache of 2 MiB most of the time
// goes to reading and decrypting pages again. 64 MiB holds what the inserts touch at shop size (four
// times as much measured no faster).
constexpr int kPageCacheKib = 64 * 1024;

const char* const WORDS[] = {"Rice",     "Beans",   "Sugar",   "Salt",  "Oil",   "Soap",
                             "Tea",      "Milk",    "Flour",   "Pasta", "Juice", "Water",
                             "Biscuits", "Candles", "Matches", "Yam",   "Garri", "Pepper"};
const char* const SIZES[] = {"Small", "Medium", "Large", "Family", "Mini", "Jumbo"};
const char* const EXPENSE_CATEGORIES[] = {"Rent", "Utilities", "Transport", "Salaries", "Repairs"};
const char* const EXPENSES[] = {"Shop rent share", "Generator fuel", "Electricity bill",
                                "Delivery van",    "Staff wages",    "Shelf repair"};

// Writes rows as a flush of the session would insert them, without the unit of work: the table's
// before-insert listeners run (vector clock, tenant columns, the ledger's own checks), then the
// column defaults, then one INSERT of every column from the model's descriptor, a prepared statement
// per table. Nothing stays in the session, so the cost of a row does not grow with the rows before it.
// The stamps are the row's own time: created_at, last_updated and the "now" defaults take `when`;
// last_synced takes it too on a synchronised till, and otherwise the row gets its waiting outbox row,
// as the outbox hook would have written it. Each commit first adds the movements written to the stock's
// kept monthly sums, as the fold after a flush would have.
class RowWriter {
 public:
  RowWriter(orm::Session& session, bool synchronised, SeedReport& report)
      : s_(session), synchronised_(synchronised), report_(report) {
    device_ = models::tenant_setting("DEVICE_UUID").value_or("");
    store_ = models::tenant_setting("STORE_UUID").value_or("");
    take_write_lock(s_);
  }

  void write(orm::Record& r, Timestamp when) {
    const orm::Table& t = r.table();
    Plan& p = plan(t);
    if (auto* sync = dynamic_cast<models::SyncFields*>(&r)) {
      if (!sync->created_at) sync->created_at = when;
      sync->last_updated = when;
      sync->last_synced = synchronised_ ? std::optional(when) : std::nullopt;
    }
    for (const auto* fn : p.listeners) (*fn)(s_, r);
    const auto& cols = t.columns();
    std::vector<orm::Value> values;
    values.reserve(cols.size());
    std::string mask(cols.size(), '1');
    for (std::size_t i = 0; i < cols.size(); ++i) {
      orm::Value v = cols[i].get(r);
      if (v.is_null() && cols[i].has_default()) {
        cols[i].set(r, cols[i].type() == orm::SqlType::kDateTime ? orm::Value(orm::format_timestamp(when))
                                                                 : cols[i].make_default());
        v = cols[i].get(r);
      }
      if (v.is_null() && !cols[i].spec().server_default.empty()) mask[i] = '0';
      values.push_back(std::move(v));
    }
    orm::Statement& st = s_.connection().cached(insert_sql(p, t, mask));
    int n = 0;
    for (std::size_t i = 0; i < cols.size(); ++i)
      if (mask[i] == '1') st.bind_ref(++n, values[i]);
    st.step();
    st.reset();
    ++report_.rows[t.name()];
    ++since_commit_;
    if (!synchronised_ && p.outboxed) {
      models::OperationLog op;
      op.table_name = t.name();
      op.record_uuid = values[static_cast<std::size_t>(p.uuid_column)].as_text();
      op.operation = "INSERT";
      op.timestamp = when;
      op.status = "PENDING";
      op.device_uuid = device_;
      op.store_uuid = store_;
      write(op, when);
    }
  }

  // A raw statement in the same transaction, for the changes the ledger itself makes by SQL.
  orm::Statement& statement(const std::string& sql) { return s_.connection().cached(sql); }

  // Commits once enough rows were written; called between whole units of work (a sale with its lines).
  void checkpoint() {
    if (since_commit_ < kRowsPerCommit) return;
    commit();
    take_write_lock(s_);
  }
  void commit() {
    models::stock_totals::fold(s_.connection());
    s_.commit();
    since_commit_ = 0;
  }
  bool synchronised() const { return synchronised_; }

 private:
  struct Plan {
    std::vector<const orm::RecordListener*> listeners;
    bool outboxed = false;
    int uuid_column = -1;
    std::unordered_map<std::string, std::string> sql;  // by the mask of the columns written
  };

  Plan& plan(const orm::Table& t) {
    auto [it, fresh] = plans_.try_emplace(&t);
    if (fresh) {
      it->second.listeners = s_.events().insert_listeners(t);
      it->second.outboxed = &t != &models::OperationLog::orm_table() && models::is_syncable(t);
      it->second.uuid_column = t.index_of("uuid");
    }
    return it->second;
  }

  static const std::string& insert_sql(Plan& p, const orm::Table& t, const std::string& mask) {
    std::string& sql = p.sql[mask];
    if (!sql.empty()) return sql;
    std::string names, marks;
    for (std::size_t i = 0; i < t.columns().size(); ++i) {
      if (mask[i] != '1') continue;
      if (!names.empty()) names += ", ", marks += ", ";
      names += orm::quote_identifier(t.columns()[i].name());
      marks += "?";
    }
    sql = "INSERT INTO " + orm::quote_identifier(t.name()) + " (" + names + ") VALUES (" + marks + ")";
    return sql;
  }

  orm::Session& s_;
  bool synchronised_;
  SeedReport& report_;
  std::string device_, store_;
  std::unordered_map<const orm::Table*, Plan> plans_;
  std::int64_t since_commit_ = 0;
};

// A larger page cache for the connection while it lives; the connection may go back to a pool after.
class PageCache {
 public:
  PageCache(orm::Connection& c, int kib) : c_(c) {
    previous_ = c.query("PRAGMA cache_size").at(0).at(0).as_integer();
    c.exec("PRAGMA cache_size = " + std::to_string(-static_cast<std::int64_t>(kib)));
  }
  ~PageCache() {
    try {
      c_.exec("PRAGMA cache_size = " + std::to_string(previous_));
    } catch (const std::exception&) {
      // the connection is closed by its owner anyway when it is unusable
    }
  }
  PageCache(const PageCache&) = delete;
  PageCache& operator=(const PageCache&) = delete;

 private:
  orm::Connection& c_;
  std::int64_t previous_ = 0;
};

// A product as the simulation tracks it.
struct Stocked {
  std::string uuid;
  double price, cost, carton_price;
  double stock;
  int min_level, target;
  std::size_t supplier;
};

struct SaleLine {
  std::size_t product;
  std::string unit;
  double quantity, base_units, unit_price, unit_cost;
};

class Shop {
 public:
  Shop(RowWriter& w, const SeedCounts& counts, std::string user)
      : w_(w), counts_(counts), user_(std::move(user)), rng_(counts.seed) {
    const auto today = std::chrono::floor<std::chrono::days>(models::utcnow());
    start_ = Timestamp(today - std::chrono::days(kDays));
  }

  void catalogue() {
    const Timestamp opening = local(0, 8h);
    for (int i = 0; i < 20; ++i) {
      models::Category c;
      c.name = std::string(WORDS[i % 18]) + " shelf " + std::to_string(i);
      if (i >= 6) c.parent_uuid = categories_[static_cast<std::size_t>(i % 6)];
      w_.write(c, opening);
      categories_.push_back(c.uuid);
    }
    for (int i = 0; i < 15; ++i) {
      models::Supplier s;
      s.name = "Wholesaler " + std::to_string(i + 1);
      s.contact_name = "Contact " + std::to_string(i + 1);
      s.phone = "080" + std::to_string(10000000 + i);
      w_.write(s, opening);
      suppliers_.push_back(s.uuid);
    }
    for (const char* name : EXPENSE_CATEGORIES) {
      models::ExpenseCategory c;
      c.name = name;
      c.created_by_user_uuid = user_;
      w_.write(c, opening);
      expense_categories_.push_back(c.uuid);
    }
    const auto n = counts_.products;
    for (std::int64_t i = 0; i < n; ++i) {
      // The shelves are filled on the first day, between opening and closing.
      const Timestamp when = opening + std::chrono::duration_cast<orm::Timestamp::duration>(12h) * i / n;
      models::Product p;
      p.name = std::string(WORDS[i % 18]) + " " + SIZES[(i / 18) % 6] + " " + std::to_string(i);
      p.sku = "SKU-" + std::to_string(100000 + i);
      p.barcode = std::to_string(6000000000000LL + i);
      p.cost_price = 50.0 + static_cast<double>(pick(5000));
      p.selling_price = models::rules::round2(*p.cost_price * 1.25);
      p.min_stock_level = 5 + static_cast<int>(pick(10));
      p.max_stock_level = 12 * (2 + static_cast<int>(pick(7)));
      p.stock = static_cast<double>(*p.max_stock_level);
      p.category_uuid = categories_[static_cast<std::size_t>(pick(20))];
      const std::size_t supplier = static_cast<std::size_t>(pick(15));
      p.supplier_uuid = suppliers_[supplier];
      p.location = "Aisle " + std::to_string(1 + i % 25);
      p.active = true;
      p.last_restock_date = wall_clock(when);  // kept on the till's clock, as the product pages write it
      w_.write(p, when);
      models::BulkPrice b;
      b.product_uuid = p.uuid;
      b.unit_name = "Carton";
      b.quantity_per_unit = kUnitsPerCarton;
      b.selling_price = models::rules::round2(*p.selling_price * 11);
      b.cost_price = *p.cost_price * kUnitsPerCarton;
      b.active = true;
      w_.write(b, when);
      products_.push_back({p.uuid, *p.selling_price, *p.cost_price, *b.selling_price, 0.0, *p.min_stock_level,
                           *p.max_stock_level, supplier});
      movement(products_.back(), p.stock, "initial", std::nullopt, "product_creation",
               "Initial stock during product creation", when);
      w_.checkpoint();
    }
    for (std::size_t i = 0; i < products_.size(); ++i) by_supplier_[products_[i].supplier].push_back(i);
  }

  void customers() {
    const auto n = counts_.customers;
    for (std::int64_t i = 0; i < n; ++i) {
      models::Customer c;
      c.name = "Customer " + std::to_string(i + 1);
      c.phone = "070" + std::to_string(20000000 + i);
      if (i % 4 == 0) c.email = "customer" + std::to_string(i + 1) + "@example.com";
      w_.write(c, customer_joined(i));
      customers_.push_back({c.uuid, 0, 0.0, std::nullopt});
      w_.checkpoint();
    }
  }

  // The two years in time order: the sales, and between them the runs to the wholesalers.
  void trading() {
    if (products_.empty()) return;
    const auto k = counts_.sales;
    std::int64_t next_purchase = 0;
    for (std::int64_t i = 0; i < k; ++i) {
      // Day 1 to the last day, during opening hours (08:00 to 20:00 on the till's clock).
      const double x = 1.0 + (static_cast<double>(i) + 0.5) * (kDays - 1) / static_cast<double>(k);
      const int day = static_cast<int>(x);
      const Timestamp when = local(day, 8h + std::chrono::duration_cast<Timestamp::duration>(
                                                 std::chrono::duration<double>((x - day) * 12 * 3600)));
      while (next_purchase < counts_.purchases && purchase_time(next_purchase) < when)
        purchase(next_purchase++);
      sale(when);
      w_.checkpoint();
    }
    while (next_purchase < counts_.purchases) purchase(next_purchase++);
  }

  void expenses() {
    const auto n = counts_.expenses;
    for (std::int64_t i = 0; i < n; ++i) {
      const int day = static_cast<int>((static_cast<double>(i) + 0.5) * kDays / static_cast<double>(n));
      const Timestamp when = local(day, 19h);
      models::Expense e;
      e.date = local_date(when);
      e.amount = 1000.0 + static_cast<double>(pick(20000));
      e.description = EXPENSES[i % 6];
      e.category_uuid = expense_categories_[static_cast<std::size_t>(i % 5)];
      e.recorded_by_user_uuid = user_;
      w_.write(e, when);
      w_.checkpoint();
    }
  }

  // The cached figures the ledger and the customer statistics keep: each product's stock is the sum of
  // its movements, set by SQL as the ledger's own guarded update sets it; the customers' purchase
  // figures as their statistics job leaves them.
  void settle() {
    const auto& stock = models::Product::orm_table().column("stock");
    orm::Statement& st = w_.statement("UPDATE product SET stock = ? WHERE uuid = ?");
    for (const Stocked& p : products_) {
      st.bind(1, stock.normalize(orm::Value(p.stock)));
      st.bind(2, orm::Value(p.uuid));
      st.step();
      st.reset();
    }
    orm::Statement& cu = w_.statement(
        "UPDATE customer SET purchase_count = ?, total_spent = ?, last_purchase_date = ?, last_updated = ?, "
        "last_synced = ? WHERE uuid = ?");
    const auto& table = models::Customer::orm_table();
    for (const Buyer& c : customers_) {
      if (!c.last_sale) continue;
      const orm::Value stamp(orm::format_timestamp(c.last_stamp));
      cu.bind(1, orm::Value(c.purchases));
      cu.bind(2, table.column("total_spent").normalize(orm::Value(c.spent)));
      cu.bind(3, orm::Value(orm::format_timestamp(*c.last_sale)));
      cu.bind(4, stamp);
      cu.bind(5, w_.synchronised() ? stamp : orm::Value());
      cu.bind(6, orm::Value(c.uuid));
      cu.step();
      cu.reset();
    }
  }

 private:
  struct Buyer {
    std::string uuid;
    std::int64_t purchases;
    double spent;
    std::optional<Timestamp> last_sale;
    Timestamp last_stamp{};
  };

  std::int64_t pick(std::int64_t n) { return std::uniform_int_distribution<std::int64_t>(0, n - 1)(rng_); }
  double uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }

  // UTC instant of a wall-clock time on day `day` of the two years.
  Timestamp local(int day, Timestamp::duration time_of_day) const {
    return start_ + std::chrono::days(day) + time_of_day - counts_.timezone_offset;
  }
  Timestamp wall_clock(Timestamp utc) const { return utc + counts_.timezone_offset; }
  orm::Date local_date(Timestamp utc) const {
    return orm::Date(std::chrono::floor<std::chrono::days>(wall_clock(utc)));
  }
  // Customers join over the first year, in order.
  Timestamp customer_joined(std::int64_t i) const {
    const double x = (static_cast<double>(i) + 0.5) * 365.0 / static_cast<double>(counts_.customers);
    const int day = static_cast<int>(x);
    return local(day, 8h + std::chrono::duration_cast<Timestamp::duration>(
                               std::chrono::duration<double>((x - day) * 12 * 3600)));
  }
  Timestamp purchase_time(std::int64_t j) const {
    const int day =
        static_cast<int>((static_cast<double>(j) + 1.0) * kDays / static_cast<double>(counts_.purchases + 1));
    return local(day, 7h + 30min);
  }

  void movement(Stocked& p, double quantity, const char* type, const std::optional<std::string>& reference,
                const char* reference_type, std::string notes, Timestamp when) {
    models::StockMovement m;
    m.product_uuid = p.uuid;
    m.quantity = quantity;
    m.movement_type = type;
    m.reference_uuid = reference;
    m.reference_type = reference_type;
    m.notes = std::move(notes);
    m.created_by = user_;
    m.previous_stock = p.stock;
    p.stock += quantity;
    m.current_stock = p.stock;
    w_.write(m, when);
  }

  // What brings a product back to its shelf level, in whole cartons.
  static double restock_units(const Stocked& p) {
    return kUnitsPerCarton * std::ceil((p.target - p.stock) / kUnitsPerCarton);
  }

  // A run to the wholesaler most needed: every product of theirs down to a third of its shelf level.
  void purchase(std::int64_t j) {
    const Timestamp when = purchase_time(j);
    std::vector<std::size_t> low;
    std::size_t supplier = 0;
    for (std::size_t sup = 0; sup < by_supplier_.size(); ++sup) {
      std::vector<std::size_t> theirs;
      for (std::size_t i : by_supplier_[sup])
        if (products_[i].stock <= std::max(products_[i].min_level, products_[i].target / 3))
          theirs.push_back(i);
      if (theirs.size() > low.size()) low = std::move(theirs), supplier = sup;
    }
    if (low.empty()) return;
    models::PurchaseExpense po;
    po.date = local_date(when);
    po.supplier_uuid = suppliers_[supplier];
    po.recorded_by_user_uuid = user_;
    double total = 0;
    for (std::size_t i : low) total += restock_units(products_[i]) * products_[i].cost;
    po.total_amount = models::rules::round2(total);
    po.amount_paid = po.total_amount;
    po.balance = 0.0;
    po.payment_status = "paid";
    w_.write(po, when);
    for (std::size_t i : low) {
      Stocked& p = products_[i];
      const double units = restock_units(p);
      models::PurchaseExpenseItem line;
      line.purchase_uuid = po.uuid;
      line.product_uuid = p.uuid;
      line.unit_name = "Carton";
      line.quantity = units / kUnitsPerCarton;
      line.quantity_per_unit = kUnitsPerCarton;
      line.quantity_base_units = units;
      line.unit_cost = p.cost * kUnitsPerCarton;
      line.unit_cost_per_base = p.cost;
      line.line_total = units * p.cost;
      line.previous_unit_cost = p.cost;
      w_.write(line, when);
      movement(p, units, "purchase", po.uuid, "purchase",
               "Purchase of " + models::rules::shortest(*line.quantity) + " Carton", when);
    }
  }

  // A product for the next line of a sale, not on it yet: half the picks favour the best sellers (the
  // first products).
  std::size_t choose(const std::vector<SaleLine>& lines) {
    const auto n = static_cast<double>(products_.size());
    for (;;) {
      const double u = uniform();
      const auto i = std::min(products_.size() - 1, static_cast<std::size_t>(n * (pick(2) ? u : u * u)));
      if (std::none_of(lines.begin(), lines.end(), [&](const SaleLine& l) { return l.product == i; }))
        return i;
    }
  }

  void sale(Timestamp when) {
    static constexpr int kLineWeights[] = {40, 30, 20, 10};  // in percent, for one to four lines
    int count = 1;
    for (int roll = static_cast<int>(pick(100)), acc = kLineWeights[0]; roll >= acc && count < 4;)
      acc += kLineWeights[count++];
    count = std::min(count, static_cast<int>(products_.size()));
    std::vector<SaleLine> lines;
    double total = 0;
    for (int l = 0; l < count; ++l) {
      const std::size_t i = choose(lines);
      Stocked& p = products_[i];
      SaleLine line{i, "Piece", 1.0 + static_cast<double>(pick(3)), 0, p.price, p.cost};
      if (pick(20) == 0) line = {i, "Carton", 1.0, 0, p.carton_price, p.cost * kUnitsPerCarton};
      line.base_units = line.unit == "Carton" ? line.quantity * kUnitsPerCarton : line.quantity;
      // Sold out between two runs to the wholesaler: the shop restocks it over the counter first.
      if (p.stock < line.base_units) {
        const double units = restock_units(p) + line.base_units;
        movement(p, units, "purchase", std::nullopt, "restock",
                 "Restock - " + models::rules::shortest(units) + " units",
                 std::max(last_sale_ + 1us, when - 1min));
      }
      total += line.unit_price * line.quantity;
      lines.push_back(line);
    }
    last_sale_ = when;

    models::Sale sale;
    sale.user_uuid = user_;
    while (joined_ < customers_.size() && customer_joined(static_cast<std::int64_t>(joined_)) < when)
      ++joined_;
    Buyer* buyer = nullptr;
    if (joined_ > 0 && pick(3) == 0) {
      buyer = &customers_[static_cast<std::size_t>(pick(static_cast<std::int64_t>(joined_)))];
      sale.customer_uuid = buyer->uuid;
    }
    sale.sale_date = wall_clock(when);
    sale.total = total;
    const int mode = static_cast<int>(pick(20));
    sale.payment_mode = mode < 12 ? "Cash" : mode < 17 ? "ATM Card" : "Bank";
    sale.amount_paid = total;
    sale.balance = 0.0;
    sale.applied_credit = 0.0;
    w_.write(sale, when);
    for (const SaleLine& line : lines) {
      Stocked& p = products_[line.product];
      models::SaleItem item;
      item.sale_uuid = sale.uuid;
      item.product_uuid = p.uuid;
      item.unit_name = line.unit;
      item.quantity = line.quantity;
      item.base_unit_quantity = line.base_units;
      item.unit_price = line.unit_price;
      item.unit_cost_price = line.unit_cost;
      item.discount = 0.0;
      item.line_total = line.unit_price * line.quantity;
      w_.write(item, when);
      movement(
          p, -line.base_units, "sale", sale.uuid, "sale",
          "Sale of " + models::rules::shortest(line.quantity) + " " + line.unit + " - Sale #" + sale.uuid,
          when);
    }
    if (buyer) {
      ++buyer->purchases;
      buyer->spent += total;
      buyer->last_sale = sale.sale_date;
      buyer->last_stamp = when;
    }
  }

  RowWriter& w_;
  const SeedCounts& counts_;
  std::string user_;
  std::mt19937 rng_;
  Timestamp start_;
  std::vector<std::string> categories_, suppliers_, expense_categories_;
  std::vector<Stocked> products_;
  std::vector<std::vector<std::size_t>> by_supplier_ = std::vector<std::vector<std::size_t>>(15);
  std::vector<Buyer> customers_;
  std::size_t joined_ = 0;  // customers who have joined by the sale being written
  Timestamp last_sale_{};
};

}  // namespace

SeedReport seed_store(const std::function<orm::Session()>& open, const SeedCounts& counts,
                      const std::string& user_uuid) {
  SeedReport report;
  orm::Session session = open();
  PageCache cache(session.connection(), kPageCacheKib);
  RowWriter writer(session, counts.synchronised, report);
  Shop shop(writer, counts, user_uuid);
  const auto phase = [&](const char* name, auto&& step) {
    const auto t0 = Clock::now();
    step();
    writer.commit();
    report.phase_seconds.emplace_back(name, std::chrono::duration<double>(Clock::now() - t0).count());
    take_write_lock(session);
  };
  phase("catalogue", [&] { shop.catalogue(); });
  phase("customers", [&] { shop.customers(); });
  phase("trading", [&] { shop.trading(); });
  phase("expenses", [&] { shop.expenses(); });
  phase("stock and customer figures", [&] { shop.settle(); });
  writer.commit();
  return report;
}

}  // namespace kov::bench
