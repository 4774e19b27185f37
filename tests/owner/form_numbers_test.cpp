// Numbers a form or a script sends wrong: every writing rule of the real application, posted forms and
// JSON bodies whose numeric fields are missing, empty, not numbers ("abc", "nan", "inf") or out of
// range. A page may refuse them with its own message or store what it is meant to store; it may never
// answer 500, and a 4xx always carries a sentence. The paths name real rows of the store, so each
// handler gets past its look-ups to the numbers.
#include <algorithm>

#include "models/finance.h"
#include "owner/admin_fixture.h"
#include "support/log_capture.h"

namespace kov::admin_testing {
namespace {

constexpr const char* PRODUCT = "00000000-0000-4000-8000-0000000000a1";
constexpr const char* BULK_PRICE = "00000000-0000-4000-8000-0000000000a2";
constexpr const char* CATEGORY = "00000000-0000-4000-8000-0000000000a3";
constexpr const char* SUPPLIER = "00000000-0000-4000-8000-0000000000a4";
constexpr const char* CUSTOMER = "00000000-0000-4000-8000-0000000000a5";
constexpr const char* SECOND_BRANCH = "branch-2";

// The rows the shop's own pages make in the fixture (a sale, an order and its debt, a shift).
struct MadeRows {
  std::string sale, sale_item, purchase, instrument, shift;
};

// Every field name the pages read as a number, in forms, JSON bodies and their lines.
const std::vector<std::string>& numeric_fields() {
  static const std::vector<std::string> names = {"amount",
                                                 "amount_paid",
                                                 "new_amount_paid",
                                                 "payment_amount",
                                                 "quantity",
                                                 "discount",
                                                 "custom_price",
                                                 "unit_price",
                                                 "price",
                                                 "index",
                                                 "selling_price",
                                                 "cost_price",
                                                 "quantity_per_unit",
                                                 "stock",
                                                 "current_stock",
                                                 "stock_change",
                                                 "adjustment",
                                                 "min_stock_level",
                                                 "max_stock_level",
                                                 "credit_limit",
                                                 "interest_rate",
                                                 "outstanding_balance",
                                                 "total_amount",
                                                 "purchase_price",
                                                 "current_value",
                                                 "new_value",
                                                 "starting_cash",
                                                 "actual_cash",
                                                 "unit_cost",
                                                 "unit_cost_per_base",
                                                 "recency_weight",
                                                 "frequency_weight",
                                                 "monetary_weight",
                                                 "high_recency_threshold",
                                                 "high_frequency_threshold",
                                                 "high_monetary_threshold",
                                                 "expires_mins",
                                                 "port",
                                                 "page",
                                                 "per_page",
                                                 "limit"};
  return names;
}

// What the other fields hold, so a handler reads on to the numbers.
web::Json base_body(const MadeRows& made) {
  web::Json body = {{"name", "Probe"},
                    {"unit_name", "Box"},
                    {"description", "probe"},
                    {"reason", "probe"},
                    {"notes", "probe"},
                    {"payment_mode", "Cash"},
                    {"type", "Loan"},
                    {"category", "Equipment"},
                    {"transaction_type", "investment"},
                    {"lender_or_debtor_name", "Bank"},
                    {"product_uuid", PRODUCT},
                    {"customer_uuid", CUSTOMER},
                    {"supplier_uuid", SUPPLIER},
                    {"to_branch_uuid", SECOND_BRANCH},
                    {"sale_item_uuid", made.sale_item},
                    {"category_uuid", CATEGORY},
                    {"date", "2026-12-20"},
                    {"purchase_date", "2026-12-20"},
                    {"start_date", "2026-12-20"},
                    {"due_date", "2027-01-20"},
                    {"revaluation_date", "2026-12-20"},
                    {"sale_date", "2026-12-20T10:00"},
                    {"stock_deduction_type", "correction"},
                    {"adjustment_reason", "count"},
                    {"reason_type", "correction"},
                    {"allow_credit", "on"},
                    {"status", "Active"},
                    {"asset_uuid", "none"},
                    {"is_final", "true"},
                    {"settle_reason", "probe"}};
  for (const auto& n : numeric_fields()) body[n] = "1";
  return body;
}

// The lines a body may carry (an order's items, a batch of transfers, a sale's edited lines), each
// numeric field set to `value`; a null value leaves the fields out.
web::Json lines_with(const MadeRows& made, const web::Json& value) {
  web::Json line = {{"product_uuid", PRODUCT}, {"sale_item_uuid", made.sale_item}, {"unit_name", "Piece"}};
  for (const auto& n : numeric_fields())
    if (!value.is_null()) line[n] = value;
  return web::Json::array({line});
}

struct Body {
  std::string label;
  web::Json fields;  // an object: sent as a form (strings) and as JSON
};

// The bodies each rule receives: every numeric field at once holding each bad value, then each numeric
// field alone missing or not a number with the others sound.
std::vector<Body> bodies(const MadeRows& made) {
  std::vector<Body> out;
  out.push_back({"no fields", web::Json::object()});
  const std::vector<std::string> bad = {
      "", "abc", "nan", "inf", "-inf", "-1", "1e400", "-1e400", "99999999999999999999999"};
  {
    web::Json all = base_body(made);
    for (const auto& n : numeric_fields()) all.erase(n);
    for (const char* list : {"items", "transfers", "sale_items"}) all[list] = lines_with(made, web::Json());
    out.push_back({"every number missing", all});
  }
  for (const auto& v : bad) {
    web::Json all = base_body(made);
    for (const auto& n : numeric_fields()) all[n] = v;
    for (const char* list : {"items", "transfers", "sale_items"}) all[list] = lines_with(made, v);
    out.push_back({"every number '" + v + "'", all});
  }
  for (const auto& n : numeric_fields()) {
    for (const std::string& v : {std::string("<missing>"), std::string("abc")}) {
      web::Json one = base_body(made);
      for (const char* list : {"items", "transfers", "sale_items"}) one[list] = lines_with(made, "1");
      if (v == "<missing>") {
        one.erase(n);
      } else {
        one[n] = v;
      }
      out.push_back({n + " '" + v + "'", one});
    }
  }
  return out;
}

// The path of every POST rule, its arguments naming the store's own rows.
std::vector<std::string> post_paths(const web::App& app, const MadeRows& made) {
  const std::map<std::string, web::Json> rows = {{"product_uuid", PRODUCT},
                                                 {"bulk_price_uuid", BULK_PRICE},
                                                 {"category_uuid", CATEGORY},
                                                 {"supplier_uuid", SUPPLIER},
                                                 {"customer_uuid", CUSTOMER},
                                                 {"sale_uuid", made.sale},
                                                 {"purchase_uuid", made.purchase},
                                                 {"instrument_uuid", made.instrument},
                                                 {"shift_uuid", made.shift},
                                                 {"store_uuid", STORE},
                                                 {"index", 0}};
  std::vector<std::string> out;
  for (const auto& rule : app.url_map().rules()) {
    if (!rule->methods().count("POST")) continue;
    web::Json values = web::Json::object();
    for (const auto& name : rule->arguments()) {
      auto it = rows.find(name);
      values[name] = it != rows.end() ? it->second : web::Json("00000000-0000-4000-8000-000000000001");
    }
    if (auto path = rule->build(values)) out.push_back(*path);
  }
  // Rules that delete, switch off or close a row go last, so the rows stay for the others.
  auto destructive = [](const std::string& p) {
    for (const char* word : {"delete", "remove", "revoke", "close", "toggle", "restore", "block", "reject"})
      if (p.find(word) != std::string::npos) return true;
    return false;
  };
  std::stable_partition(out.begin(), out.end(), [&](const std::string& p) { return !destructive(p); });
  return out;
}

web::MultiDict as_form(const web::Json& fields) {
  web::MultiDict form;
  for (const auto& [k, v] : fields.items()) form.add(k, v.is_string() ? v.get<std::string>() : v.dump());
  return form;
}

// Rules this till cannot serve at all without a cloud or a sync engine (the portal's pages, the sync
// runs): they answer 500 whatever the body, so their numbers are not judged here.
bool needs_the_cloud(const std::string& path) {
  return path.rfind("/portal/", 0) == 0 || path == "/sync/force-pull-all" || path == "/sync/force-upsert" ||
         path == "/sync/trigger";
}

class FormNumbers : public AdminTill {
 protected:
  void SetUp() override {
    orm::Session s = db();
    kov::testing::add_branch(s, SECOND_BRANCH, STORE, "Second");
    auto tenant = [](auto& row) {
      row.store_uuid = STORE;
      row.branch_uuid = BRANCH;
    };
    auto category = std::make_shared<models::Category>();
    category->uuid = CATEGORY;
    category->name = "Grains";
    tenant(*category);
    s.add(category);
    auto supplier = std::make_shared<models::Supplier>();
    supplier->uuid = SUPPLIER;
    supplier->name = "Mill";
    tenant(*supplier);
    s.add(supplier);
    auto product = std::make_shared<models::Product>();
    product->uuid = PRODUCT;
    product->name = "Rice";
    product->sku = "RICE-1";
    product->cost_price = 5.0;
    product->selling_price = 10.0;
    product->base_unit = "Piece";
    product->active = true;
    product->category_uuid = CATEGORY;
    product->supplier_uuid = SUPPLIER;
    tenant(*product);
    s.add(product);
    auto bulk = std::make_shared<models::BulkPrice>();
    bulk->uuid = BULK_PRICE;
    bulk->product_uuid = PRODUCT;
    bulk->unit_name = "Sack";
    bulk->quantity_per_unit = 10.0;
    bulk->selling_price = 90.0;
    bulk->cost_price = 50.0;
    bulk->active = true;
    tenant(*bulk);
    s.add(bulk);
    auto customer = std::make_shared<models::Customer>();
    customer->uuid = CUSTOMER;
    customer->name = "Ada";
    customer->phone = "0800";
    customer->allow_credit = true;
    customer->credit_limit = 1000.0;
    tenant(*customer);
    s.add(customer);
    s.commit();
    // Stock, a sale and an order go through the shop's own pages, so every row they touch is as the
    // till writes it.
    web::TestClient& owner = as("owner");
    ASSERT_LT(owner
                  .post("/inventory/adjust-stock/" + std::string(PRODUCT),
                        form({{"adjustment", "100"}, {"reason", "count"}}))
                  .status,
              500);
    ASSERT_LT(owner.post("/pos/shift/open", json_body({{"starting_cash", 100}})).status, 500);
    ASSERT_LT(owner.post("/pos/add_to_cart", form({{"product_uuid", PRODUCT}, {"quantity", "2"}})).status,
              500);
    const auto sold = owner.post("/pos/checkout", form({{"payment_mode", "Cash"}, {"amount_paid", "20"}}));
    ASSERT_EQ(sold.status, 200) << sold.body;
    web::Json order = {
        {"supplier_uuid", SUPPLIER},
        {"amount_paid", 0},
        {"items", web::Json::array({{{"product_uuid", PRODUCT}, {"quantity", 3}, {"unit_cost", 5}}})}};
    const auto ordered = owner.post("/inventory/purchases/new", json_body(order));
    ASSERT_EQ(ordered.status, 201) << ordered.body;
    orm::Session read = db();
    made_.sale = read.query<models::Sale>().first()->uuid;
    made_.sale_item = read.query<models::SaleItem>().first()->uuid;
    made_.shift = read.query<models::POSShift>().first()->uuid;
    auto purchase = read.query<models::PurchaseExpense>().first();
    made_.purchase = purchase->uuid;
    made_.instrument = purchase->financial_instrument_uuid.value_or("");
    ASSERT_FALSE(made_.instrument.empty());
  }
  MadeRows made_;

  static web::RequestOptions json_body(const web::Json& body) {
    web::RequestOptions o;
    o.body = body.dump();
    o.content_type = "application/json";
    return o;
  }

  // Whatever a rule needs to be in a state where its numbers are read: an open shift and a cart with
  // a line, for the till's pages.
  void prepare(web::TestClient& c, const std::string& path) {
    if (path.rfind("/pos/", 0) != 0) return;
    c.post("/pos/shift/open", json_body({{"starting_cash", 100}}));
    c.post("/pos/add_to_cart", form({{"product_uuid", PRODUCT}, {"quantity", "1"}}));
  }
};

TEST_F(FormNumbers, NoWritingRuleAnswers500ToAnUnreadableNumber) {
  const auto paths = post_paths(app(), made_);
  ASSERT_GT(paths.size(), 50u);
  const auto cases = bodies(made_);
  std::map<std::string, std::vector<std::string>> failures;  // path: what answered 500
  std::map<std::string, std::string> first_answer;
  kov::testing::LogCapture log("app");
  for (const auto& path : paths) {
    if (path == "/auth/logout" || needs_the_cloud(path)) continue;
    // A fresh sign-in for each rule: a rule may sign the owner out or change the session.
    auto owner = client_of("owner");
    for (const auto& body : cases) {
      for (const bool json : {false, true}) {
        prepare(*owner, path);
        web::RequestOptions o;
        if (json) {
          o.body = body.fields.dump();
          o.content_type = "application/json";
          o.headers.add("X-Requested-With", "XMLHttpRequest");
        } else {
          o.form = as_form(body.fields);
        }
        const std::size_t logged = log.lines().size();
        const auto r = owner->open("POST", path, o);
        const std::string label = std::string(json ? "JSON " : "form ") + body.label;
        if (r.status >= 500) {
          failures[path].push_back(label);
          std::string why;
          const auto lines = log.lines();
          for (std::size_t i = logged; i < lines.size(); ++i)
            if (lines[i].text.rfind("Exception on", 0) == 0) why = lines[i].text;
          first_answer.emplace(path,
                               r.body.substr(0, 200) + (why.empty() ? "" : "\n  log: " + why.substr(0, 300)));
        } else if (r.status >= 400) {
          EXPECT_FALSE(r.body.empty()) << path << " " << label << ": " << r.status;
        }
      }
    }
  }
  for (const auto& [path, labels] : failures) {
    std::string some;
    for (std::size_t i = 0; i < labels.size() && i < 6; ++i) some += "\n    " + labels[i];
    ADD_FAILURE() << path << " answered 500 to " << labels.size() << " bodies, e.g." << some << "\n  "
                  << first_answer[path];
  }
}

}  // namespace
}  // namespace kov::admin_testing
