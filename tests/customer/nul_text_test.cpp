// Text holding a NUL character (a pasted name) is refused wherever the pages take it: page forms get
// the sentence as a flash on their own page, JSON and scripted requests a 400 with it, and nothing is
// stored; a CSV cell with one is refused by the import, while a binary upload still reaches its page.
#include "app/nul_text.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "customer/customer_fixture.h"
#include "models/finance.h"

namespace kov::customer_testing {
namespace {

using namespace std::string_literals;

const std::string NUL_NAME = "Cola\0Zero"s;

class NulText : public CustomerTill {
 protected:
  template <class T>
  std::int64_t rows() {
    orm::Session s = db();
    return s.query<T>().count();
  }
  std::int64_t outbox_rows() {
    orm::Session s = db();
    return s.execute("SELECT COUNT(*) FROM operation_log").at(0)[0].as_integer();
  }
};

TEST_F(NulText, PageFormsAreRefusedWithTheSentenceOnTheirPageAndNothingStored) {
  auto admin = client_of("admin");
  const std::string product = add_product(ProductSpec{.name = "Rice"});
  struct Case {
    const char* name;
    web::TestClient* client;
    std::string url;
    web::MultiDict fields;
    std::string referer;  // empty: none sent
    std::string back_to;  // where the flash is shown
  };
  const Case cases[] = {
      {"new product, from its form",
       admin.get(),
       "/inventory/add",
       {{"name", NUL_NAME}, {"sku", "COLA"}, {"cost_price", "10"}, {"selling_price", "15"}, {"stock", "0"}},
       "http://localhost/inventory/add?from=list",
       "/inventory/add?from=list"},
      {"product edit, no Referer",
       admin.get(),
       "/inventory/edit/" + product,
       {{"name", NUL_NAME}, {"sku", "RICE"}, {"cost_price", "10"}, {"selling_price", "15"}},
       "",
       "/inventory/edit/" + product},
      {"new customer",
       &client(),
       "/customer/add",
       {{"name", NUL_NAME}, {"phone", "0701"}},
       "http://localhost/customer/add",
       "/customer/add"},
      {"a NUL in a field's name",
       &client(),
       "/customer/add",
       {{"name", "Bola"}, {"phone\0"s, "0702"}},
       "",
       "/customer/add"},
      {"another site's Referer is not followed",
       &client(),
       "/customer/add",
       {{"name", NUL_NAME}, {"phone", "0703"}},
       "http://evil.example/customer/add",
       "/customer/add"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto products = rows<models::Product>(), customers = rows<models::Customer>();
    const auto outbox = outbox_rows();
    web::RequestOptions o = form(c.fields);
    // A page's own form carries the till's origin; the Referer alone would name another site's page, which
    // the same-origin check refuses before any field is read.
    if (!c.referer.empty()) {
      o.headers.add("Origin", "http://localhost");
      o.headers.add("Referer", c.referer);
    }
    auto r = c.client->post(c.url, o);
    ASSERT_EQ(r.status, 302) << r.body;
    EXPECT_EQ(r.location(), c.back_to);
    auto page = c.client->get(r.location());
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(kov::testing::flashes(*c.client, page).back(), Json::array({"danger", app::NUL_TEXT_ERROR}));
    EXPECT_EQ(rows<models::Product>(), products);
    EXPECT_EQ(rows<models::Customer>(), customers);
    EXPECT_EQ(outbox_rows(), outbox);
  }
  orm::Session s = db();
  EXPECT_EQ(s.get<models::Product>(orm::Value(product))->name, "Rice") << "the edit stored nothing";
}

TEST_F(NulText, JsonAndScriptedRequestsGetA400WithTheSentence) {
  const auto xhr = [](web::MultiDict fields) {
    web::RequestOptions o = form(std::move(fields));
    o.headers.add("X-Requested-With", "XMLHttpRequest");
    return o;
  };
  struct Case {
    const char* name;
    std::string url;
    web::RequestOptions options;
  };
  const Case cases[] = {
      {"customer quick add from the till", "/customer/ajax/add",
       xhr({{"name", NUL_NAME}, {"phone", "0704"}})},
      {"cart rename", "/pos/rename_cart", xhr({{"cart_uuid", "Cart 1"}, {"new_name", "Front\0"s}})},
      {"shift payout, a JSON body", "/pos/shift/payout",
       json_request({{"amount", 5}, {"reason", "Taxi\0"s}})},
      {"a NUL deep in a JSON body", "/pos/shift/payout",
       json_request({{"amount", 5}, {"lines", Json::array({Json{{"note", "x\0"s}}})}})},
      {"a NUL in a JSON key", "/pos/shift/payout", json_request({{"amount", 5}, {"re\0ason"s, "Taxi"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto customers = rows<models::Customer>();
    const auto outbox = outbox_rows();
    auto r = client().post(c.url, c.options);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.json(),
              Json({{"success", false}, {"error", app::NUL_TEXT_ERROR}, {"message", app::NUL_TEXT_ERROR}}));
    EXPECT_EQ(rows<models::Customer>(), customers);
    EXPECT_EQ(outbox_rows(), outbox);
  }
  EXPECT_EQ(client().get("/pos/").last_template().values["all_carts"].dump().find("Front"), std::string::npos)
      << "the cart kept its name";
  // Text without one goes through as before (U+FFFD, which a browser shows for a NUL, included).
  auto added =
      client().post("/customer/ajax/add", xhr({{"name", "Cola\xEF\xBF\xBDZero"}, {"phone", "0705"}}));
  EXPECT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.json()["success"], true);
}

// What a handler reads of the query string may be stored as well (an instrument's type): a NUL there is
// refused as one in a field, before anything is written, and the form comes back with the sentence.
TEST_F(NulText, ANulInTheQueryStringOfAWriteIsRefusedAsInAField) {
  auto owner = client_of("owner");
  const auto instruments = rows<models::FinancialInstrument>();
  const auto outbox = outbox_rows();
  web::RequestOptions o =
      form({{"lender_or_debtor_name", "First Bank"}, {"amount", "100"}, {"start_date", "2026-12-01"}});
  auto r = owner->post("/finance/financial_instruments?type=Debt%00x", o);
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(kov::testing::flashes(*owner, r).back(), Json::array({"danger", app::NUL_TEXT_ERROR}));
  EXPECT_EQ(rows<models::FinancialInstrument>(), instruments);
  EXPECT_EQ(outbox_rows(), outbox);

  // A route that answers JSON refuses in JSON, as for a NUL in its body.
  web::RequestOptions payout = json_request({{"amount", 5}, {"reason", "Taxi"}});
  auto refused = client().post("/pos/shift/payout?note=a%00b", payout);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.json()["message"], app::NUL_TEXT_ERROR);

  // Without one the form goes through.
  auto saved = owner->post("/finance/financial_instruments?type=Debt", o);
  EXPECT_EQ(saved.status, 302) << saved.body;
  EXPECT_EQ(rows<models::FinancialInstrument>(), instruments + 1);
}

TEST_F(NulText, UploadsAreFileContentsACsvCellWithANulIsRefusedByTheImport) {
  auto owner = client_of("owner");
  // A text field of a multipart form is typed text like any other.
  {
    web::RequestOptions o;
    o.form = {{"stock_update_mode", "update\0"s}};
    o.files = {{"file", "catalogue.csv", "text/csv", "name\n"}};
    auto r = owner->post("/inventory/upload_products", o);
    ASSERT_EQ(r.status, 302);
    EXPECT_EQ(kov::testing::flashes(*owner, r).back(), Json::array({"danger", app::NUL_TEXT_ERROR}));
  }
  // A cell of the file: refused by the import, naming the row and the column; nothing stored.
  {
    const auto header = owner->get("/inventory/download_template").body;
    const std::string first_line = header.substr(0, header.find('\n') + 1);
    std::string row = "Cola\0Zero,10,15,0,COLA-1"s;  // name, cost, price, stock, SKU
    const auto columns = std::count(first_line.begin(), first_line.end(), ',') + 1;
    for (auto i = 5; i < columns; ++i) row += ",";
    web::RequestOptions o;
    o.form = {{"stock_update_mode", "update"}};
    o.files = {{"file", "catalogue.csv", "text/csv", first_line + row + "\n"}};
    const auto products = rows<models::Product>();
    auto r = owner->post("/inventory/upload_products", o);
    EXPECT_EQ(rows<models::Product>(), products);
    const Json shown = kov::testing::flashes(*owner, r);
    ASSERT_FALSE(shown.empty()) << r.body;
    EXPECT_EQ(shown.back()[1],
              "Upload failed at COLA-1. No products were added or updated. Error: Text cannot contain a NUL "
              "character (column 'name').");
  }
  // A backup is binary: its NUL bytes reach the restore, which answers for the file itself.
  {
    web::RequestOptions o;
    o.files = {{"backup_file", "pos_backup.db", "application/octet-stream", "SQLite format 3\0\0\x10\0"s}};
    auto r = owner->post("/backup/backup/restore", o);
    ASSERT_EQ(r.status, 302) << r.body;
    const Json shown = kov::testing::flashes(*owner, r);
    ASSERT_FALSE(shown.empty());
    EXPECT_NE(shown.back()[1], app::NUL_TEXT_ERROR);
  }
}

}  // namespace
}  // namespace kov::customer_testing
