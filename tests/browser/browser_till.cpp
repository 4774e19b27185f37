// The real till for the browser tests: the application factory's full start-up (device record, guard,
// every blueprint) over a data folder of its own, served on 127.0.0.1 at the port given as the first
// argument. The cloud address comes from SUPABASE_URL and SUPABASE_ANON_KEY. Runs until killed.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <tuple>

#include "app/factory.h"
#include "app/guard.h"
#include "app/main_program.h"
#include "decorators/signed_in_user.h"
#include "models/catalogue.h"
#include "models/finance.h"
#include "models/logs.h"
#include "models/stock_sales.h"
#include "models/sync_record.h"
#include "models/tenancy.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/password.h"
#include "platform/sys/random.h"
#include "platform/tz/tz.h"
#include "platform/web/app.h"
#include "seed/seed_store.h"
#include "services/updates/check_job.h"
#include "services/updates/checker.h"
#include "support/testing_till.h"
#include "sync/sync_utils.h"

namespace {

class NoBrowser : public kov::app::BrowserOpener {
 public:
  bool open(const std::string&) override { return false; }
};

// POST /_test/seed (JSON): a user of the till's store, products with stock, suppliers and expense
// categories, as the specs need them before the catalogue pages exist, and suppliers and expense
// categories a merge or a drop took away. Only this test binary has it.
kov::web::Response seed(kov::web::Request& req) {
  using kov::web::Json;
  const Json& body = req.json();
  const std::string store = req.app().settings().get_string("STORE_UUID");
  if (store.empty()) return kov::web::jsonify({{"error", "the till is not enrolled"}}, 409);
  kov::orm::Session& session = kov::decorators::request_session(req);
  if (body.contains("user")) {
    auto user = std::make_shared<kov::models::User>();
    user->username = body["user"]["username"].get<std::string>();
    user->name = user->username;
    user->role = body["user"].value("role", "cashier");
    user->active = true;
    user->blocked = false;
    user->store_uuid = store;
    user->password_hash = kov::crypto::generate_password_hash(body["user"]["password"].get<std::string>(),
                                                              "pbkdf2:sha256:1000");
    session.add(user);
  }
  // "customers": {"count": n, "name": text, "phone": digits} adds n customers of the store, the i-th
  // (from 1) named "<name> <i>" with the phone "<phone>" followed by i in five digits, and every
  // second an e-mail "<i>.<phone>@crowd.test": a shop grown to many customers.
  if (body.contains("customers")) {
    const Json& crowd = body["customers"];
    const std::string name = crowd["name"].get<std::string>(), phone = crowd["phone"].get<std::string>();
    for (int i = 1; i <= crowd["count"].get<int>(); ++i) {
      auto c = std::make_shared<kov::models::Customer>();
      c->name = name + " " + std::to_string(i);
      const std::string n = std::to_string(i);
      c->phone = phone + std::string(5 - std::min<std::size_t>(5, n.size()), '0') + n;
      if (i % 2 == 0) c->email = n + "." + phone + "@crowd.test";
      c->store_uuid = store;
      session.add(c);
    }
  }
  Json uuids = Json::array();
  for (const Json& p : body.value("products", Json::array())) {
    auto product = std::make_shared<kov::models::Product>();
    product->name = p["name"].get<std::string>();
    product->sku = p.value("sku", p["barcode"].get<std::string>() + "-sku");
    product->barcode = p["barcode"].get<std::string>();
    product->selling_price = p["price"].get<double>();
    product->cost_price = p.value("cost", 0.0);
    product->active = true;
    product->base_unit = "Piece";
    product->store_uuid = store;
    session.add(product);
    session.flush();
    // Opening stock goes through the ledger, as the product form records it: the till's stock is the
    // sum of its movements once the sync has brought them back.
    if (const double opening = p.value("stock", 10.0); opening > 0) {
      kov::models::MovementRef ref;
      ref.reference_type = "product_creation";
      ref.notes = "Initial stock during product creation";
      product->add_stock_movement(session, opening, "initial", ref);
    }
    uuids.push_back(product->uuid);
  }
  // Suppliers of the store by name, answered by uuid in the order sent.
  Json suppliers = Json::array();
  for (const Json& name : body.value("suppliers", Json::array())) {
    auto supplier = std::make_shared<kov::models::Supplier>();
    supplier->name = name.get<std::string>();
    supplier->store_uuid = store;
    session.add(supplier);
    session.flush();
    suppliers.push_back(supplier->uuid);
  }
  // A merge of two tills' suppliers as a pull leaves it on this till: the row that gave way dropped and
  // the merge recorded. A dropped supplier is a row gone with no merge naming it.
  const auto drop = [&](const std::string& uuid) {
    session.execute("DELETE FROM supplier WHERE uuid = :u", {{"u", uuid}});
  };
  for (const Json& m : body.value("merged_suppliers", Json::array())) {
    auto merge = kov::models::make_record<kov::models::RecordMerge>();
    merge->store_uuid = store;
    merge->table_name = "supplier";
    merge->gave_way_uuid = m["gave_way"].get<std::string>();
    merge->kept_uuid = m["kept"].get<std::string>();
    session.add(merge);
    drop(merge->gave_way_uuid);
  }
  for (const Json& uuid : body.value("dropped_suppliers", Json::array())) drop(uuid.get<std::string>());
  // Expense categories of the store by name, answered by uuid in the order sent; a dropped one is a row
  // gone, as a pull leaves a category merged into another till's of the same name.
  Json categories = Json::array();
  for (const Json& name : body.value("expense_categories", Json::array())) {
    auto category = std::make_shared<kov::models::ExpenseCategory>();
    category->name = name.get<std::string>();
    category->store_uuid = store;
    session.add(category);
    session.flush();
    categories.push_back(category->uuid);
  }
  for (const Json& uuid : body.value("dropped_expense_categories", Json::array()))
    session.execute("DELETE FROM expense_category WHERE uuid = :u", {{"u", uuid.get<std::string>()}});
  session.commit();
  return kov::web::jsonify({{"products", uuids}, {"suppliers", suppliers}, {"expense_categories", categories}});
}

// GET /_test/device: {"device_key_digest": ...}, the form the stand-in's controls match a till's requests
// by ("sha256:" and the first 16 hex digits of the key's SHA-256), never the key itself; empty before the
// till is enrolled. A spec cuts one till off the cloud with it.
kov::web::Response device(kov::web::Request& req) {
  const std::string key = req.app().settings().get_string("DEVICE_KEY");
  return kov::web::jsonify(
      {{"device_key_digest", key.empty() ? std::string() : "sha256:" + kov::crypto::sha256_hex(key).substr(0, 16)}});
}

// POST /_test/disk: empties the databases' write-ahead logs (so that the next write needs new space on
// the disk, where a grown log would take a few more pages in place) and answers what the till holds:
// {"sales": n, "sale_items": n}. For the browser test whose till keeps its data folder on a small disk
// that the test fills.
kov::web::Response disk(kov::web::Request& req) {
  kov::orm::Session& session = kov::decorators::request_session(req);
  session.rollback();
  session.connection().exec("PRAGMA wal_checkpoint(TRUNCATE)");
  // The sessions' own log too: a cart's save would otherwise reuse the room an earlier one left in it.
  if (auto* sessions = dynamic_cast<kov::web::SqliteSessionStore*>(&req.app().session_store()))
    sessions->checkpoint();
  return kov::web::jsonify({{"sales", session.query<kov::models::Sale>().count()},
                            {"sale_items", session.query<kov::models::SaleItem>().count()}});
}

// POST /_test/update_feed (JSON {"release": <the release feed's answer, or null for none>}): runs the
// scheduled update check now against a feed that gives that answer (null: 404), so that the pages show
// what a real check would leave them. Answers {"running": <the till's version>, "update_state": ...}.
kov::web::Response update_feed(kov::web::Request& req) {
  using kov::web::Json;
  const Json release = req.json().value("release", Json(nullptr));
  kov::services::updates::UpdateCheckerOptions feed;
  feed.fetch = [release](const std::string&, const kov::http::Headers&, std::chrono::milliseconds) {
    return release.is_null() ? kov::services::updates::FetchResult{404, "{}"}
                             : kov::services::updates::FetchResult{200, release.dump()};
  };
  kov::services::updates::UpdateChecker checker(feed);
  const std::string running = req.app().settings().get_string("APP_VERSION");
  kov::services::updates::run_update_check(running, checker);
  return kov::web::jsonify(
      {{"running", running}, {"update_state", kov::services::updates::get_update_state()->to_json()}});
}

// KOV_BROWSER_SEED=stock: a till enrolled into a local store with the branches "Main" and "Annex", the
// owner "stock_owner" (password "stock-pass-1", branch Main) and the product "Browser Rice" with 10
// in stock from before the ledger, written through the data layer. Answers the owner's uuid.
std::string seed_stock_till(kov::web::App& app) {
  using namespace kov;
  orm::Session s = app.extension<orm::Database>(app::DB_EXTENSION)->session();
  s.add(models::Store::create({{"uuid", "stock-store"}, {"name", "Stock Shop"}}));
  for (const auto& [uuid, name] : {std::pair{"stock-main", "Main"}, {"stock-annex", "Annex"}}) {
    auto b = std::make_shared<models::Branch>();
    b->uuid = uuid;
    b->store_uuid = "stock-store";
    b->name = name;
    b->is_active = true;
    s.add(b);
  }
  s.commit();
  auto device = std::make_shared<models::DeviceRegistry>();
  device->stable_identifier = "perm-stock-store";
  device->store_uuid = "stock-store";
  device->branch_uuid = "stock-main";
  device->activation_status = "active";
  device->is_active = true;
  device->device_key = "key-stock-store";
  s.add(device);
  auto owner = std::make_shared<models::User>();
  owner->username = "stock_owner";
  owner->name = "Stock Owner";
  owner->role = "owner";
  owner->active = true;
  owner->store_uuid = "stock-store";
  owner->branch_uuid = "stock-main";
  owner->password_hash = crypto::generate_password_hash("stock-pass-1", "pbkdf2:sha256:1000");
  s.add(owner);
  auto rice = std::make_shared<models::Product>();
  rice->name = "Browser Rice";
  rice->sku = "BR-1";
  rice->base_unit = "Bag";
  rice->cost_price = 100.0;
  rice->selling_price = 150.0;
  rice->stock = 10;
  rice->store_uuid = "stock-store";
  rice->active = true;
  s.add(rice);
  s.commit();
  app.settings().update({{"STORE_UUID", "stock-store"},
                         {"BRANCH_UUID", "stock-main"},
                         {"DEVICE_UUID", device->uuid},
                         {"DEVICE_KEY", "key-stock-store"}});
  return owner->uuid;
}

// KOV_BROWSER_BUSINESS_NAME=<name> beside the stock seed: the till's own settings row, with that name on
// its receipts.
void seed_settings_row(kov::web::App& app, const std::string& business_name) {
  using namespace kov;
  orm::Session s = app.extension<orm::Database>(app::DB_EXTENSION)->session();
  auto row = std::make_shared<models::Settings>();
  row->store_uuid = "stock-store";
  row->business_name = business_name;
  row->receipt_footer = "Thank you for shopping";
  s.add(row);
  s.commit();
}

// KOV_BROWSER_CATALOGUE=<n> beside the stock seed: a shop-sized catalogue of <n> products, each with a
// carton unit and opening stock in its ledger, written by the benchmarks' seeding tool (product i is
// "<word> <size> <i>", SKU "SKU-<100000 + i>", barcode <6000000000000 + i>), so the till page's search
// faces the list of a big shop.
// KOV_BROWSER_TRADE=1 beside the stock seed: a small shop that has traded, by the same tool: a few
// products, customers, sales, purchases and expenses, so that the pages whose address names one record
// have rows to be reached from.
// The owner `owner_uuid` records every row.
void seed_trade(kov::web::App& app, kov::bench::SeedCounts counts, const std::string& owner_uuid) {
  using namespace kov;
  auto& db = *app.extension<orm::Database>(app::DB_EXTENSION);
  bench::seed_store([&db] { return db.session(); }, counts, owner_uuid);
}

void seed_catalogue(kov::web::App& app, long long products, const std::string& owner_uuid) {
  kov::bench::SeedCounts counts;
  counts.products = products;
  counts.customers = 0;
  counts.sales = 0;
  counts.purchases = 0;
  counts.expenses = 0;
  seed_trade(app, counts, owner_uuid);
}

// KOV_BROWSER_ROWS=1 beside the stock and trade seeds: a row in each list that has row actions and that
// the trade seed leaves empty, each as wide as a shop writes it: the cashiers "Adaeze
// Okonkwo-Chukwuemeka" (login "adaeze_rows", password "rows-pass-1") and an account with a login alone
// ("kunle_rows"), and "Chiamaka Oluwaseun-Adebayo" waiting for approval; Adaeze's drawer closed
// yesterday 200.00 short with a note, Kunle's partly settled; a customer's debt and a loan, a fixed
// asset, an owner's contribution, a purchase still owed and a missing-stock record. The owner
// `owner_uuid` records them.
void seed_list_rows(kov::web::App& app, const std::string& owner_uuid) {
  using namespace kov;
  using namespace std::chrono;
  orm::Session s = app.extension<orm::Database>(app::DB_EXTENSION)->session();
  const auto cashier = [&](const std::string& login, std::optional<std::string> name) {
    auto user = std::make_shared<models::User>();
    user->username = login;
    user->name = std::move(name);
    user->role = "cashier";
    user->active = true;
    user->blocked = false;
    user->store_uuid = "stock-store";
    user->branch_uuid = "stock-main";
    user->password_hash = crypto::generate_password_hash("rows-pass-1", "pbkdf2:sha256:1000");
    s.add(user);
    return user;
  };
  const auto adaeze = cashier("adaeze_rows", "Adaeze Okonkwo-Chukwuemeka");
  const auto kunle = cashier("kunle_rows", std::nullopt);
  // Signed up, waiting for the owner's approval.
  cashier("chiamaka_rows", "Chiamaka Oluwaseun-Adebayo")->active = false;
  s.flush();
  const orm::Timestamp yesterday = floor<days>(tz::utc_now()) - days(1);
  const auto drawer = [&](const models::User& who, double expected, double counted, const std::string& status,
                          const std::string& notes) {
    auto shift = std::make_shared<models::POSShift>();
    shift->user_uuid = who.uuid;
    shift->store_uuid = "stock-store";
    shift->branch_uuid = "stock-main";
    shift->start_time = yesterday + hours(7) + minutes(58);
    shift->end_time = yesterday + hours(19) + minutes(4);
    shift->starting_cash = 25000.0;
    shift->expected_cash = expected;
    shift->actual_cash = counted;
    shift->difference = counted - expected;
    shift->status = status;
    shift->notes = notes;
    s.add(shift);
  };
  drawer(*adaeze, 1248650.50, 1248450.50, "Closed", "Counted twice; short after the evening rush");
  drawer(*kunle, 98300.00, 98300.00, "Partially Settled",
         "[Note Added / Partially Settled on 2026-12-30 09:12:40 by stock_owner]\nNote: Float checked");

  const orm::Date today = floor<days>(tz::utc_now());
  const auto customer = s.query<models::Customer>().order_by("name").first();
  for (const auto& [type, party, amount] :
       {std::tuple{"Receivable", "", 184500.0}, {"Debt", "First Harvest Microfinance Bank", 2500000.0}}) {
    auto debt = std::make_shared<models::FinancialInstrument>();
    debt->type = type;
    debt->amount = amount;
    debt->outstanding_balance = amount;
    debt->interest_rate = 0.0;
    debt->start_date = today;
    debt->due_date = orm::Date(sys_days(today) + days(90));
    debt->status = "Active";
    debt->notes = "Agreed at the counter, to be paid monthly";
    if (std::string(type) == "Receivable" && customer) debt->customer_uuid = customer->uuid;
    if (*party) debt->lender_or_debtor_name = party;
    debt->recorded_by_user_uuid = owner_uuid;
    debt->store_uuid = "stock-store";
    s.add(debt);
  }
  auto freezer = std::make_shared<models::Asset>();
  freezer->name = "Chest freezer, 500 litres";
  freezer->description = "Cold room at the back of the shop";
  freezer->category = "Equipment & Machinery";
  freezer->purchase_date = today;
  freezer->purchase_price = 685000.0;
  freezer->current_value = 685000.0;
  freezer->depreciation_rate = 10.0;
  freezer->serial_number = "HF-500-2291-NG";
  freezer->location = "Back store";
  freezer->recorded_by_user_uuid = owner_uuid;
  freezer->store_uuid = "stock-store";
  s.add(freezer);
  auto capital = std::make_shared<models::OwnerEquityTransaction>();
  capital->transaction_type = "additional_investment";
  capital->amount = 1500000.0;
  capital->date = today;
  capital->reference = "Transfer 0048812";
  capital->description = "Owner's savings put into the shop for the new freezer";
  capital->recorded_by_user_uuid = owner_uuid;
  capital->store_uuid = "stock-store";
  s.add(capital);

  const auto product = s.query<models::Product>().order_by("name").first();
  const auto supplier = s.query<models::Supplier>().order_by("name").first();
  auto po = std::make_shared<models::PurchaseExpense>();
  po->date = today;
  if (supplier) po->supplier_uuid = supplier->uuid;
  po->recorded_by_user_uuid = owner_uuid;
  po->total_amount = 1268400.0;
  po->amount_paid = 500000.0;
  po->balance = 768400.0;
  po->payment_status = "partial";
  po->store_uuid = "stock-store";
  s.add(po);
  if (product) {
    auto missing = std::make_shared<models::MissingStock>();
    missing->product_uuid = product->uuid;
    missing->missing_quantity = 12;
    missing->remaining_quantity = 12;
    missing->source_type = "stock_count";
    missing->unit_cost_price = product->cost_price.value_or(0.0);
    missing->unit_selling_price = product->selling_price.value_or(0.0);
    missing->total_cost_value = 12 * missing->unit_cost_price;
    missing->total_retail_value = 12 * missing->unit_selling_price;
    missing->reason = "Not on the shelf at the monthly count";
    missing->created_by = owner_uuid;
    missing->store_uuid = "stock-store";
    s.add(missing);
  }
  s.commit();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: browser_till <port>\n";
    return 2;
  }
  kov::testing::TestingTill till;
  // The portal process is the cloud service: APP_ENV "render" is in its environment when the
  // configuration loads, as on the host.
  // SYNC_TICK_INTERVAL_SECONDS: tills whose specs watch one till's change reach another sync more often.
  // The MAIL_ settings: the till whose owner sends a test e-mail sends it to a loopback mail server.
  for (const char* name :
       {"SUPABASE_URL", "SUPABASE_ANON_KEY", "RENDER_PORTAL_URL", "SUPABASE_SERVICE_ROLE_KEY", "APP_ENV",
        "SESSION_DATABASE_URL", "SYNC_TICK_INTERVAL_SECONDS", "MAIL_SERVER", "MAIL_PORT", "MAIL_USE_TLS",
        "MAIL_USERNAME", "MAIL_PASSWORD", "MAIL_DEFAULT_SENDER"}) {
    if (const char* value = std::getenv(name)) till.facts.environment[name] = value;
  }
  kov::app::CreateAppOptions options = till.options();
  options.services.blueprints = [](const kov::routes::network::LocalIp& ip) {
    auto blueprints = kov::app::default_blueprints(ip);
    kov::web::Blueprint seeding("browser_seed", "/_test");
    seeding.route("/seed", {"POST"}, seed, "seed");
    seeding.route("/disk", {"POST"}, disk, "disk");
    seeding.route("/device", {"GET"}, device, "device");
    seeding.route("/update_feed", {"POST"}, update_feed, "update_feed");
    blueprints.push_back(std::move(seeding));
    return blueprints;
  };
  // The seeding pages are open to the specs without a signed-in user; every other page keeps the guard.
  auto identity = std::make_shared<kov::sync::DeviceIdentityService>(till.facts, kov::sys::system_random());
  options.services.guard = [identity](kov::web::App& app, const std::set<std::string>& always_public) {
    std::set<std::string> open = always_public;
    open.insert("browser_seed.seed");
    open.insert("browser_seed.disk");
    open.insert("browser_seed.device");
    open.insert("browser_seed.update_feed");
    return kov::app::make_guard(app, open,
                                [identity] { return identity->get_unique_device_identifier().identifier; });
  };
  // KOV_BROWSER_FOREIGN_DATABASE: another till's database copied in over this till's own, its key file
  // left as this till's, which opens none of the copied file.
  if (std::getenv("KOV_BROWSER_FOREIGN_DATABASE")) {
    kov::testing::TestingTill other;
    // Test tills draw the same keys: the other till's is its own.
    std::ofstream(other.dir.path() / "pos.db.key") << kov::crypto::token_hex(16);
    { auto made = other.testing_app(); }
    { auto own = kov::app::create_app(true, till.testing_options()); }
    std::filesystem::copy_file(other.dir.path() / "pos.db", till.dir.path() / "pos.db",
                               std::filesystem::copy_options::overwrite_existing);
  }
  NoBrowser browser;
  kov::app::MainOptions main;
  main.host = "127.0.0.1";
  main.port = std::stoi(argv[1]);
  main.threads = 4;
  main.browser = &browser;
  const char* seed_name = std::getenv("KOV_BROWSER_SEED");
  return kov::app::run_main(
      [&] {
        auto app = kov::app::create_app(true, options);
        // How long this till's "Sync now" waits for its cycle: shorter for the browser test that
        // makes the cloud slow, so that it need not wait the production time.
        if (const char* wait = std::getenv("KOV_BROWSER_SYNC_NOW_WAIT_SECONDS"))
          app->settings().set("SYNC_NOW_WAIT_SECONDS", std::atof(wait));
        if (seed_name && std::string(seed_name) == "stock") {
          const std::string owner = seed_stock_till(*app);
          if (const char* catalogue = std::getenv("KOV_BROWSER_CATALOGUE"))
            seed_catalogue(*app, std::atoll(catalogue), owner);
          if (std::getenv("KOV_BROWSER_TRADE"))
            seed_trade(*app, {.products = 6, .customers = 3, .sales = 6, .purchases = 2, .expenses = 3}, owner);
          if (std::getenv("KOV_BROWSER_ROWS")) seed_list_rows(*app, owner);
          if (const char* business = std::getenv("KOV_BROWSER_BUSINESS_NAME"))
            seed_settings_row(*app, business);
        }
        return app;
      },
      main);
}
