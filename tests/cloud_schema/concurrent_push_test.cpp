// Pushes of one store at once: two real transactions, each on a connection of its own and speaking for
// a till of the store as the gateway's requests do, write rows that name the same products or the same
// instrument. The second commits while the first is still open, under a short lock time-out, so any
// wait on the first (a lock held for the length of a push) fails it; then the first commits, and each
// figure the cloud keeps equals its ledger. And a statement that does wait past the stand-in's
// statement time-out is cancelled and answered 504, as the hosted cloud answers it.
#include <gtest/gtest.h>

#include <functional>

#include "cloud/support.h"
#include "gateway/pg.h"

namespace kov::cloud::testing {
namespace {

// One push of a till of `store`, as one transaction: open until commit().
class OpenPush {
 public:
  OpenPush(const std::string& store, const std::string& lock_timeout) : db_(cloud_env().pg_dsn) {
    db_.exec("BEGIN");
    if (!lock_timeout.empty()) db_.exec("SELECT set_config('lock_timeout', $1, true)", {lock_timeout});
    json headers = {{"x-store-uuid", store}, {"x-device-key", device_key_of(store)}};
    db_.exec("SELECT set_config('role', 'kov_anon', true), set_config('request.headers', $1, true)",
             {headers.dump()});
    EXPECT_EQ(db_.exec("SELECT kov_cloud.authorise_request()").value(0, 0), "device");
  }
  ~OpenPush() {
    try {
      if (db_.in_transaction()) db_.exec("ROLLBACK");
    } catch (const PgError&) {
    }
  }

  void upsert(const std::vector<std::pair<std::string, json>>& batches) {
    json list = json::array();
    for (const auto& [table, records] : batches) list.push_back({{"table", table}, {"records", records}});
    json answer = json::parse(
        db_.exec("SELECT public.sync_bulk_upsert($1::jsonb)::text", {json{{"batches", list}}.dump()}).value(0, 0));
    EXPECT_EQ(answer["errors"], json::array()) << answer.dump();
  }
  void commit() { db_.exec("COMMIT"); }

 private:
  PgConnection db_;
};

// A store with two products (one with a cost a person set) and an instrument owed 100, pushed and
// committed before the two pushes begin.
struct Shop {
  std::string store = new_store();
  json tea = tenant_row(store, {{"name", "Tea"}, {"sku", "TEA"}, {"cost_price", 2}, {"selling_price", 3},
                                {"cost_price_set", 2}, {"cost_price_set_at", "2024-05-01T08:00:00+00:00"}});
  json jam = tenant_row(store, {{"name", "Jam"}, {"sku", "JAM"}, {"cost_price", 1}, {"selling_price", 2}});
  json tab = tenant_row(store, {{"type", "Receivable"},
                                {"amount", 100},
                                {"outstanding_balance", 100},
                                {"start_date", "2024-05-01"},
                                {"status", "Outstanding"},
                                {"lender_or_debtor_name", "A regular"}});

  Shop() {
    json answer = bulk_upsert(Caller::anon(store), {{"product", json::array({tea, jam})},
                                                    {"financial_instrument", json::array({tab})},
                                                    {"instrument_ledger_entry", json::array({entry(100, "opening")})}});
    EXPECT_EQ(answer["errors"], json::array()) << answer.dump();
  }

  json movement(const json& product, double quantity, const std::string& type = "sale",
                const std::string& at = "2024-05-01T10:00:00+00:00") const {
    return tenant_row(store, {{"product_uuid", product["uuid"]}, {"quantity", quantity}, {"movement_type", type},
                              {"created_at", at}});
  }
  json missing(const json& product, double quantity) const {
    return tenant_row(store, {{"product_uuid", product["uuid"]},
                              {"missing_quantity", quantity},
                              {"remaining_quantity", quantity},
                              {"status", "missing"},
                              {"source_type", "sale"},
                              {"shrinkage_category", "unknown"},
                              {"resolution_status", "open"}});
  }
  json entry(double amount, const std::string& type = "payment") const {
    return tenant_row(store, {{"instrument_uuid", tab["uuid"]}, {"amount", amount}, {"transaction_type", type}});
  }
  // A receipt of `quantity` units of tea at `unit_cost`, made at `at`: the purchase, its line and the
  // movement that brought the stock in, as a till pushes them.
  std::vector<std::pair<std::string, json>> receipt(double quantity, double unit_cost, const std::string& at) const {
    json purchase = tenant_row(store, {{"date", at.substr(0, 10)}, {"payment_status", "paid"},
                                       {"total_amount", quantity * unit_cost}, {"created_at", at}});
    json line = tenant_row(store, {{"purchase_uuid", purchase["uuid"]},
                                   {"product_uuid", tea["uuid"]},
                                   {"quantity", quantity},
                                   {"quantity_base_units", quantity},
                                   {"unit_cost", unit_cost},
                                   {"unit_cost_per_base", unit_cost},
                                   {"line_total", quantity * unit_cost},
                                   {"created_at", at}});
    json received = movement(tea, quantity, "purchase", at);
    received.update({{"reference_type", "purchase_order"}, {"reference_uuid", purchase["uuid"]}, {"unit_cost", unit_cost}});
    return {{"purchase_expense", json::array({purchase})},
            {"purchase_expense_item", json::array({line})},
            {"stock_movement", json::array({received})}};
  }
};

struct FigureCase {
  const char* name;
  // The figure as the cloud holds it.
  const char* sql;
  std::function<json(const Shop&)> row;  // the row the figure is read from
  std::function<std::vector<std::pair<std::string, json>>(const Shop&)> first, second;
  double after_second;  // the second committed, the first still open
  double after_both;
};

const FigureCase kCases[] = {
    {"stock",
     "SELECT stock::float8 FROM public.product WHERE uuid = $1",
     [](const Shop& s) { return s.tea; },
     // Both name both products, in either order.
     [](const Shop& s) {
       return std::vector<std::pair<std::string, json>>{
           {"stock_movement", json::array({s.movement(s.tea, 10, "restock"), s.movement(s.jam, 4, "restock")})}};
     },
     [](const Shop& s) {
       return std::vector<std::pair<std::string, json>>{
           {"stock_movement", json::array({s.movement(s.jam, -1), s.movement(s.tea, -3), s.movement(s.tea, 1)})}};
     },
     0,  // a ledger of -2 leaves no stock, never less
     8},
    {"missing quantity",
     "SELECT missing_quantity::float8 FROM public.product WHERE uuid = $1",
     [](const Shop& s) { return s.jam; },
     [](const Shop& s) {
       return std::vector<std::pair<std::string, json>>{{"missing_stock", json::array({s.missing(s.jam, 2)})}};
     },
     [](const Shop& s) {
       return std::vector<std::pair<std::string, json>>{
           {"missing_stock", json::array({s.missing(s.jam, 3), s.missing(s.tea, 1)})}};
     },
     3, 5},
    {"average cost",
     "SELECT cost_price FROM public.product WHERE uuid = $1",
     [](const Shop& s) { return s.tea; },
     [](const Shop& s) { return s.receipt(10, 4, "2024-05-01T09:00:00+00:00"); },
     [](const Shop& s) { return s.receipt(10, 6, "2024-05-01T11:00:00+00:00"); },
     6,  // its own receipt over the person's cost of none in stock
     5},  // 10 at 4, then 10 more at 6 over the 10 in stock
    {"instrument outstanding",
     "SELECT outstanding_balance FROM public.financial_instrument WHERE uuid = $1",
     [](const Shop& s) { return s.tab; },
     [](const Shop& s) {
       return std::vector<std::pair<std::string, json>>{{"instrument_ledger_entry", json::array({s.entry(-30)})}};
     },
     [](const Shop& s) {
       return std::vector<std::pair<std::string, json>>{
           {"instrument_ledger_entry", json::array({s.entry(-20), s.entry(-5)})}};
     },
     75, 45},
};

void PrintTo(const FigureCase& c, std::ostream* os) { *os << c.name; }

class ConcurrentPush : public ::testing::TestWithParam<FigureCase> {
 protected:
  PgConnection db{cloud_env().pg_dsn};
  double figure(const FigureCase& c, const Shop& shop) {
    PgResult r = db.exec(c.sql, {c.row(shop)["uuid"].get<std::string>()});
    return r.rows() == 1 && !r.is_null(0, 0) ? std::stod(r.value(0, 0)) : -1;
  }
};

TEST_P(ConcurrentPush, TheSecondCommitsWithoutWaitingAndTheFigureFollowsBothLedgers) {
  const FigureCase& c = GetParam();
  Shop shop;
  OpenPush first(shop.store, "");
  first.upsert(c.first(shop));

  OpenPush second(shop.store, "300ms");
  ASSERT_NO_THROW({
    second.upsert(c.second(shop));
    second.commit();
  });
  EXPECT_DOUBLE_EQ(figure(c, shop), c.after_second);

  first.commit();
  EXPECT_DOUBLE_EQ(figure(c, shop), c.after_both);
}

INSTANTIATE_TEST_SUITE_P(Figures, ConcurrentPush, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FigureCase>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name)
                             if (ch == ' ') ch = '_';
                           return name;
                         });

// The cloud keeps each product's ledger sum by adding what every commit changed in it: whatever a push
// does to a movement, the stock stays the sum of the product's live movements, never below zero.
struct MovementEdit {
  const char* name;
  // `moved`, a movement of 5 teas, is pushed again after the edit, or deleted outright by the service role.
  std::function<void(const Shop&, json& moved)> edit;
  bool delete_outright = false;
};

const MovementEdit kEdits[] = {
    {"quantity changed", [](const Shop&, json& m) { m["quantity"] = 2; }},
    {"marked deleted", [](const Shop&, json& m) { m["deleted"] = true; }},
    {"moved to another product", [](const Shop& s, json& m) { m["product_uuid"] = s.jam["uuid"]; }},
    {"below zero and back",
     [](const Shop&, json& m) {
       m["quantity"] = -30;
       json answer = bulk_upsert(Caller::anon(m["store_uuid"]), {{"stock_movement", json::array({m})}});
       ASSERT_EQ(answer["errors"], json::array()) << answer.dump();
       m["quantity"] = 6;
       m["last_updated"] = "2024-05-01T12:30:00+00:00";
     }},
    {"deleted outright", [](const Shop&, json&) {}, true},
};

void PrintTo(const MovementEdit& e, std::ostream* os) { *os << e.name; }

class StockLedger : public ::testing::TestWithParam<MovementEdit> {};

TEST_P(StockLedger, TheStockStaysTheSumOfTheLiveMovements) {
  Shop shop;
  json moved = shop.movement(shop.tea, 5, "restock");
  json answer = bulk_upsert(Caller::anon(shop.store),
                            {{"stock_movement", json::array({shop.movement(shop.tea, 10, "restock"), moved,
                                                             shop.movement(shop.tea, -3), shop.movement(shop.jam, 1)})}});
  ASSERT_EQ(answer["errors"], json::array()) << answer.dump();

  moved["last_updated"] = "2024-05-01T12:00:00+00:00";
  GetParam().edit(shop, moved);
  if (GetParam().delete_outright) {
    Reply r = Caller::service().del("stock_movement" + query({{"uuid", "eq." + moved["uuid"].get<std::string>()}}));
    ASSERT_EQ(r.status, 204) << r.body;
  } else {
    answer = bulk_upsert(Caller::anon(shop.store), {{"stock_movement", json::array({moved})}});
    ASSERT_EQ(answer["errors"], json::array()) << answer.dump();
  }

  PgConnection db(cloud_env().pg_dsn);
  for (const json* product : {&shop.tea, &shop.jam}) {
    PgResult r = db.exec(
        "SELECT p.stock::float8, greatest(coalesce((SELECT sum(m.quantity) FROM public.stock_movement m "
        "WHERE m.product_uuid = p.uuid AND m.deleted IS NOT TRUE), 0), 0)::float8 "
        "FROM public.product p WHERE p.uuid = $1",
        {(*product)["uuid"].get<std::string>()});
    ASSERT_EQ(r.rows(), 1);
    EXPECT_EQ(r.value(0, 0), r.value(0, 1)) << (*product)["name"];
  }
}

INSTANTIATE_TEST_SUITE_P(Edits, StockLedger, ::testing::ValuesIn(kEdits),
                         [](const ::testing::TestParamInfo<MovementEdit>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name)
                             if (ch == ' ') ch = '_';
                           return name;
                         });

TEST(StatementTimeout, APushWaitingPastItIsCancelledAndAnswered504) {
  Shop shop;
  // Another transaction holds the product's row as an edit of it would, and does not end.
  PgConnection holder(cloud_env().pg_dsn);
  holder.exec("BEGIN");
  holder.exec("SELECT 1 FROM public.product WHERE uuid = $1 FOR UPDATE", {shop.tea["uuid"].get<std::string>()});

  json movement = shop.movement(shop.tea, -1);
  Reply r = Caller::anon(shop.store).rpc(
      "sync_bulk_upsert",
      {{"payload", {{"batches", json::array({{{"table", "stock_movement"}, {"records", json::array({movement})}}})}}}});
  holder.exec("ROLLBACK");

  EXPECT_EQ(r.status, 504) << r.body;
  EXPECT_EQ(r.data().value("code", ""), "57014") << r.body;
  PgConnection db(cloud_env().pg_dsn);
  EXPECT_EQ(db.exec("SELECT 1 FROM public.stock_movement WHERE uuid = $1", {movement["uuid"].get<std::string>()}).rows(),
            0);
}

}  // namespace
}  // namespace kov::cloud::testing
