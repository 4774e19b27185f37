// A sale of more lines than one statement reads products for, through checkout, its edit and its
// deletion, each in a session of its own as a till's request is: every line keeps its own stock, a
// product on two lines is counted over both, and a refusal on the last line leaves nothing written
// though the lines before it were written and let go by the session. And the cart's priced lines,
// read together, keep each line in its place.
#include <gtest/gtest.h>

#include <map>

#include "services/sales/carts.h"
#include "services/sales/checkout.h"
#include "services/sales/sale_delete.h"
#include "services/sales/sale_edit.h"
#include "services/sales/till_fixture.h"
#include "services/transaction.h"

namespace kov::testing {
namespace {

namespace sales = services::sales;

class LongSale : public TillOperationTest {
 protected:
  // One more product than a statement binds keys for, so that the products are read in two slices.
  static constexpr int kProducts = 1000;
  static constexpr double kStock = 10;

  void SetUp() override {
    TillOperationTest::SetUp();
    std::vector<std::shared_ptr<models::Product>> added;
    for (int i = 0; i < kProducts; ++i) {
      auto p = std::make_shared<models::Product>();
      p->name = "P" + std::to_string(i);
      p->sku = "SKU-P" + std::to_string(i);
      p->selling_price = 100;
      p->cost_price = 50;
      p->stock = kStock;
      p->active = true;
      p->store_uuid = std::string(kStore);
      session().add(p);
      added.push_back(p);
    }
    session().commit();  // gives each its key
    for (const auto& p : added) products_.push_back(p->uuid);
  }

  // A line of each product, and the first product once more at the end.
  Json cart() const {
    Json lines = Json::array();
    for (const auto& p : products_) lines.push_back(line(p, 1));
    lines.push_back(line(products_.front(), 1));
    return lines;
  }
  double cart_total() const { return 100.0 * (kProducts + 1); }

  services::Outcome<sales::CheckoutReceipt> sell(Json lines, double paid, const std::string& customer = "") {
    sales::CheckoutInput in;
    in.payment_mode = "Cash";
    in.amount_paid = std::to_string(paid);
    in.customer_uuid = customer;
    in.lines = std::move(lines);
    return sales::checkout(*open_session(), actor(), in);
  }
  std::string sold() {
    auto sale = sell(cart(), cart_total());
    EXPECT_TRUE(sale) << sale.refusal().message;
    return sale ? sale->sale_uuid : "";
  }

  // Every product's stock as stored, by uuid.
  std::map<std::string, double> stocks() {
    std::map<std::string, double> out;
    for (const auto& row : open_session()->execute("SELECT uuid, stock FROM product"))
      out[row[0].as_text()] = row[1].as_real();
    return out;
  }
  // The stock of every product as `expected` names it, kStock less `taken` for the others.
  void expect_stocks(double taken, const std::map<std::string, double>& expected) {
    const auto stored = stocks();
    int wrong = 0;
    for (const auto& p : products_) {
      const auto named = expected.find(p);
      const double want = named != expected.end() ? named->second : kStock - taken;
      if (stored.at(p) != want && ++wrong <= 3) ADD_FAILURE() << p << " holds " << stored.at(p) << ", not " << want;
    }
    EXPECT_EQ(wrong, 0);
  }
  // The sale's lines as stored, in their order: uuid, product, quantity, deleted.
  std::vector<std::shared_ptr<models::SaleItem>> stored_lines(const std::string& sale) {
    auto s = open_session();
    std::vector<std::shared_ptr<models::SaleItem>> out;
    for (const auto& l :
         s->query<models::SaleItem>().where("sale_uuid = :s", {{"s", sale}}).order_by("rowid").all())
      out.push_back(std::make_shared<models::SaleItem>(*l));
    return out;
  }
  // The movements of one product, oldest first: type, stock before and after.
  std::vector<std::tuple<std::string, double, double>> moves_of(const std::string& product) {
    std::vector<std::tuple<std::string, double, double>> out;
    for (const auto& m : open_session()
                             ->query<models::StockMovement>()
                             .where("product_uuid = :p", {{"p", product}})
                             .order_by("rowid")
                             .all())
      out.emplace_back(m->movement_type.value_or(""), m->previous_stock.value_or(-1), m->current_stock.value_or(-1));
    return out;
  }
  std::int64_t moves_by_type(const std::string& type) {
    return open_session()->query<models::StockMovement>().where("movement_type = :t", {{"t", type}}).count();
  }
  sales::SaleEdit edit_of(std::vector<sales::EditedLine> items, double paid) {
    return {*orm::parse_timestamp("2026-03-10 12:00:00"), std::nullopt, "Cash", paid, std::move(items)};
  }

  std::vector<std::string> products_;
};

TEST_F(LongSale, CheckoutSellsEveryLineAndCountsAProductOverBothItsLines) {
  const auto sale = sell(cart(), cart_total());
  ASSERT_TRUE(sale) << sale.refusal().message;
  EXPECT_EQ(sale->items.size(), static_cast<std::size_t>(kProducts + 1));
  const auto lines = stored_lines(sale->sale_uuid);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kProducts + 1));
  EXPECT_EQ(lines.back()->product_uuid, products_.front());
  EXPECT_EQ(lines[kProducts / 2]->product_uuid, products_[kProducts / 2]);
  EXPECT_EQ(open_session()->get<models::Sale>(orm::Value(sale->sale_uuid))->total, cart_total());
  expect_stocks(1, {{products_.front(), kStock - 2}});
  using Move = std::tuple<std::string, double, double>;
  EXPECT_EQ(moves_of(products_.front()), (std::vector<Move>{{"sale", 10, 9}, {"sale", 9, 8}}));
  EXPECT_EQ(moves_of(products_.back()), (std::vector<Move>{{"sale", 10, 9}}));
  EXPECT_EQ(moves_by_type("sale"), kProducts + 1);
}

// The refusal comes at the last line, after every line before it was read and priced.
TEST_F(LongSale, ARefusalAtTheLastLineWritesNothing) {
  const std::string gone = product({.name = "Gone", .stock = kStock});
  {
    auto s = open_session();
    s->get<models::Product>(orm::Value(gone))->deleted = true;
    s->commit();
  }
  const std::string limited = customer(true, 1000);
  auto with_last = [&](Json last) {
    Json lines = cart();
    lines.push_back(std::move(last));
    return lines;
  };
  const struct {
    const char* name;
    Json lines;
    double paid;
    std::string customer;
    std::string message;
  } cases[] = {
      {"its product's third line takes more than is on hand", with_last(line(products_.front(), 9)),
       cart_total() + 900, "", "Insufficient stock for P0. Available: 10.0, Needed: 11.0"},
      {"its product was deleted since it was added", with_last(line(gone, 1)), cart_total() + 100, "",
       "Product not found in inventory."},
      {"the sale goes beyond the customer's credit limit", cart(), 0, limited,
       "Credit limit exceeded. Customer limit: \xE2\x82\xA6" "1,000.00, Current debt: \xE2\x82\xA6" "0.00, "
       "New balance: \xE2\x82\xA6" "100,100.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sale = sell(c.lines, c.paid, c.customer);
    ASSERT_FALSE(sale);
    EXPECT_EQ(sale.refusal().message, c.message);
    EXPECT_EQ(stored_count<models::Sale>(), 0);
    EXPECT_EQ(stored_count<models::SaleItem>(), 0);
    EXPECT_EQ(stored_count<models::StockMovement>(), 0);
    expect_stocks(0, {});
    auto other = open_session();
    services::WriteTurn{*other};  // the lock was let go
  }
}

TEST_F(LongSale, AnEditMovesEachLinesStockAndRemovesAndAddsLines) {
  const std::string sale = sold();
  const auto lines = stored_lines(sale);
  // Every line raised to two, but the first product's second line and the second product's line are
  // removed, and a new line of three of the third product is added.
  std::vector<sales::EditedLine> items;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i == 1 || i + 1 == lines.size()) continue;
    items.push_back({lines[i]->uuid, lines[i]->product_uuid, "Piece", 2, 100, 0});
  }
  items.push_back({std::nullopt, products_[2], "Piece", 3, 100, 0});
  const double total = 100.0 * (2 * (kProducts - 1) + 3);
  const auto edited = sales::edit_sale(*open_session(), actor(), sale, edit_of(items, total));
  ASSERT_TRUE(edited) << edited.refusal().message;
  expect_stocks(2, {{products_[0], kStock - 2}, {products_[1], kStock}, {products_[2], kStock - 5}});
  using Move = std::tuple<std::string, double, double>;
  EXPECT_EQ(moves_of(products_[0]), (std::vector<Move>{{"sale", 10, 9},
                                                       {"sale", 9, 8},
                                                       {"SALE_UPDATE_INCREASE", 8, 7},
                                                       {"SALE_REMOVE_ITEM", 7, 8}}));
  EXPECT_EQ(moves_by_type("SALE_UPDATE_INCREASE"), kProducts - 1);
  EXPECT_EQ(moves_by_type("SALE_REMOVE_ITEM"), 2);
  EXPECT_EQ(moves_by_type("SALE_ADD_ITEM"), 1);
  const auto after = stored_lines(sale);
  ASSERT_EQ(after.size(), lines.size() + 1);
  EXPECT_EQ(after[1]->deleted, true);
  EXPECT_EQ(after[lines.size() - 1]->deleted, true);
  EXPECT_EQ(after[kProducts / 2]->quantity, 2.0);
  EXPECT_EQ(after[kProducts / 2]->line_total, 200.0);
  EXPECT_EQ(after.back()->quantity, 3.0);
  EXPECT_EQ(open_session()->get<models::Sale>(orm::Value(sale))->total, total);
}

// The last line's raise finds too little stock once the first line of its product took some: every
// line before it was written, and all of it is rolled back.
TEST_F(LongSale, AnEditRefusedAtItsLastLineWritesNothing) {
  const std::string sale = sold();
  const auto lines = stored_lines(sale);
  std::vector<sales::EditedLine> items;
  for (const auto& l : lines) items.push_back({l->uuid, l->product_uuid, "Piece", 2, 100, 0});
  items.back().quantity = 10;
  const auto edited = sales::edit_sale(*open_session(), actor(), sale, edit_of(items, 0));
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.refusal().message, "Insufficient stock for P0. Available: 7.0, Requested additional: 9.0");
  expect_stocks(1, {{products_.front(), kStock - 2}});
  EXPECT_EQ(stored_count<models::StockMovement>(), kProducts + 1);
  for (const auto& l : stored_lines(sale)) ASSERT_EQ(l->quantity, 1.0) << l->uuid;
  EXPECT_EQ(open_session()->get<models::Sale>(orm::Value(sale))->total, cart_total());
}

TEST_F(LongSale, ADeletionGivesBackEveryLinesStock) {
  const std::string sale = sold();
  const auto deleted = sales::delete_sale(*open_session(), actor(), sale);
  ASSERT_TRUE(deleted) << deleted.refusal().message;
  expect_stocks(0, {});
  using Move = std::tuple<std::string, double, double>;
  EXPECT_EQ(moves_of(products_.front()), (std::vector<Move>{{"sale", 10, 9},
                                                            {"sale", 9, 8},
                                                            {"SALE_DELETE", 8, 9},
                                                            {"SALE_DELETE", 9, 10}}));
  EXPECT_EQ(moves_by_type("SALE_DELETE"), kProducts + 1);
  for (const auto& l : stored_lines(sale)) ASSERT_EQ(l->deleted, true) << l->uuid;
  EXPECT_EQ(open_session()->get<models::Sale>(orm::Value(sale))->deleted, true);
}

// Read together, the lines keep their places: two lines of one product are both priced, and a line
// whose product was deleted from the database since is left out.
TEST_F(LongSale, PricedLinesKeepEachLineOfAProductInItsPlace) {
  const std::string gone = product({.name = "Gone"});
  Json lines = Json::array({line(products_[0], 1), line(gone, 1), line(products_[0], 2), line(products_[1], 4)});
  lines[2]["discount"] = 10;
  {
    auto s = open_session();
    s->execute("DELETE FROM product WHERE uuid = :u", {{"u", gone}});
    s->commit();
  }
  const auto priced = sales::priced_lines(*open_session(), lines);
  ASSERT_EQ(priced.size(), 3u);
  EXPECT_EQ(priced[0].index, 0u);
  EXPECT_EQ(priced[1].index, 2u);
  EXPECT_EQ(priced[2].index, 3u);
  EXPECT_EQ(priced[1].product->uuid, products_[0]);
  EXPECT_EQ(priced[1].line_total, 180.0);
  EXPECT_EQ(priced[2].product->uuid, products_[1]);
  EXPECT_EQ(priced[2].line_total, 400.0);
}

}  // namespace
}  // namespace kov::testing
