/*
 * Runs the tills of one store as separate processes against a shared cloud, and gives the tests
 * the steps to part them, sync them and compare what they hold. Each suite builds one store on the
 * heap, which the static helpers reach through a global pointer. A till is parted by a fault rule
 * in the cloud that matches the digest of its device key, so it has to be enrolled first. Waiting
 * means polling a till's sync state: outbox empty, then a good cycle begun later, then outbox
 * still empty.
 */
#include "two_tills/two_tills.h"

#include <cmath>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <random>
#include <stdexcept>
#include <thread>

#include "cloud/cloud_env.h"

namespace kov::two_tills {

namespace {

using namespace std::chrono_literals;

// The tills' cycle interval: a second, so that a test's syncs in turn take seconds.
constexpr int kTickSeconds = 1;

using sync_proof::cycle_running;
using sync_proof::last_good_cycle_start;
using sync_proof::outbox_count;
using sync_proof::till_time;

// Holds what the tests of a suite share. `tills` points at the members a, b and c of this same
// object, so a Store must stay where it was made. Members are destroyed in reverse order, so the
// tills go before the cloud client.
struct Store {
  std::unique_ptr<sync_proof::Cloud> cloud;
  Till a, b, c;
  std::vector<Till*> tills;  // a, b, and c when the test asked for three
  std::string store, branch, owner, password, stamp;
  std::filesystem::path run;
  std::string setup_error;
  int counter = 0;
};

Store* g_store = nullptr;

std::string random_hex(std::mt19937_64& rng, int digits) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < digits; ++i) out += hex[rng() % 16];
  return out;
}


// Names the run folder. Binaries that share a working folder need different names, because
// start_store deletes that folder first.
std::string binary_name() {
  const auto* info = ::testing::UnitTest::GetInstance();
  (void)info;
  const char* name = std::getenv("KOV_TWO_TILLS_NAME");
  return name && *name ? name : "two-tills";
}

// The order matters: a process must be up before its user can reach it, the owner must be in the
// cloud before the store and branch ids can be read, the activation codes need those ids, and each
// till enrols before its account signs in. A step that throws ends the set-up.
void open_store(Store& s) {
  std::mt19937_64 rng(std::random_device{}());
  s.stamp = random_hex(rng, 8);
  for (Till* t : s.tills) {
    t->process->start();
    t->user = std::make_unique<TillUser>(t->process->url());
  }
  s.owner = "owner_" + s.stamp;
  s.password = "two-tills-" + s.stamp;
  s.a.user->register_owner("Two Tills Owner", s.owner, s.password, "Two Tills Shop " + s.stamp);
  const Json owners = s.cloud->select("user", "username=eq." + s.owner);
  if (owners.size() != 1) throw std::runtime_error("the owner did not reach the cloud: " + owners.dump());
  s.store = owners[0].at("store_uuid");
  s.branch = owners[0].at("branch_uuid");
  s.a.user->web().forget_cookies();
  int i = 0;
  for (Till* t : s.tills) {
    // With the stamp 1a2b3c4d the codes are T01a2b3c4d for the first till and T11a2b3c4d for the
    // second: the index keeps them apart within the store, the stamp between runs.
    const std::string code = "T" + std::to_string(i++) + s.stamp;
    s.cloud->rpc("create_activation_code", {{"p_store_uuid", s.store}, {"p_branch_uuid", s.branch}, {"p_code", code}});
    t->user->enrol(code);
  }
  // The owner signs in on the first till; every other till has a manager of the branch of its own.
  s.a.username = s.owner;
  for (Till* t : s.tills) {
    if (t == &s.a) continue;
    t->username = t == &s.b ? "manager_" + s.stamp : "manager_" + t->name.substr(t->name.size() - 1) + "_" + s.stamp;
    t->user->seed({{"users", {{{"username", t->username}, {"password", s.password}, {"role", "admin"},
                                {"branch_uuid", s.branch}}}}});
  }
  for (Till* t : s.tills) {
    t->user->sign_in(t->username, s.password);
    t->user->ensure_shift();
    const Json state = t->user->sync_state();
    t->device_key_digest = state.value("device_key_digest", "");
    t->device_uuid = state.at("settings").value("DEVICE_UUID", "");
    // go_offline matches requests by this digest, so a till without one could not be cut off.
    if (t->device_key_digest.empty()) throw std::runtime_error(t->name + " has no device key");
  }
}

}  // namespace

const char* order_name(Order order) { return order == Order::kAThenB ? "a then b" : "b then a"; }

// An exception does not leave the suite's set-up: its text is kept in setup_error, and SetUp then
// fails each test with it and the tills' logs.
void TwoTills::start_store(int tills) {
  g_store = new Store();
  Store& s = *g_store;
  try {
    const auto& env = cloud::testing::cloud_env();
    s.cloud = std::make_unique<sync_proof::Cloud>(env.url, env.anon_key, env.service_key, env.control_url);
    s.run = std::filesystem::current_path() / (binary_name() + "-run");
    // Data folders left by an earlier run would give the tills an old database, so the run folder
    // goes first.
    std::filesystem::remove_all(s.run);
    const std::map<std::string, std::string> environment = {
        {"SUPABASE_URL", env.url},
        {"SUPABASE_ANON_KEY", env.anon_key},
        {"SYNC_TICK_INTERVAL_SECONDS", std::to_string(kTickSeconds)},
        {"KOVRINDA_NO_BROWSER", "1"}};
    s.a.name = "till-a";
    s.b.name = "till-b";
    s.c.name = "till-c";
    // With two tills, c keeps its name but gets no process or user, so only a suite of three may
    // use it; loops go over `tills` and skip it.
    s.tills = {&s.a, &s.b};
    if (tills > 2) s.tills.push_back(&s.c);
    for (Till* t : s.tills)
      t->process = std::make_unique<TillProcess>(t->name, KOV_PROOF_TILL, s.run / t->name, environment);
    open_store(s);
  } catch (const std::exception& e) {
    s.setup_error = e.what();
  }
}

void TwoTills::TearDownTestSuite() {
  if (!g_store) return;
  // The fault rules sit in the cloud, so deleting the store would not lift them. An error here is
  // swallowed so that the store is still deleted.
  try {
    for (Till* t : g_store->tills)
      if (g_store->cloud && !t->device_key_digest.empty()) come_back(*t);
  } catch (const std::exception&) {
  }
  delete g_store;
  g_store = nullptr;
}

// A fatal failure here makes GoogleTest skip the test body. Logs come just from tills with a
// process, since set-up may have failed before one was made.
void TwoTills::SetUp() {
  std::string logs;
  if (g_store)
    for (const Till* t : g_store->tills)
      if (t->process) logs += "\n" + t->process->log_tail();
  ASSERT_TRUE(g_store && g_store->setup_error.empty())
      << "the tills could not be set up: " << (g_store ? g_store->setup_error : "no store") << logs;
}

void TwoTills::TearDown() {
  if (!HasFailure()) return;
  for (Till* t : tills()) std::cerr << "---- " << t->name << "\n" << t->process->log_tail(60);
  std::cerr << "(logs in " << g_store->run << ")\n";
}

Till& TwoTills::a() { return g_store->a; }
Till& TwoTills::b() { return g_store->b; }
const std::vector<Till*>& TwoTills::tills() { return g_store->tills; }
Till& ThreeTills::c() { return g_store->c; }

std::vector<Till*> ThreeTills::in_order(const std::string& letters) {
  std::vector<Till*> out;
  for (char letter : letters) out.push_back(letter == 'a' ? &a() : letter == 'b' ? &b() : &c());
  return out;
}
sync_proof::Cloud& TwoTills::cloud() { return *g_store->cloud; }
const std::string& TwoTills::store_uuid() { return g_store->store; }
const std::string& TwoTills::branch_uuid() { return g_store->branch; }
const std::string& TwoTills::owner_username() { return g_store->owner; }
const std::string& TwoTills::password() { return g_store->password; }

std::string TwoTills::unique(const std::string& prefix) {
  return prefix + g_store->stamp + std::to_string(++g_store->counter);
}

// The rate of 1.0 hits every matching request. The rule's name holds the till and the stamp, so
// come_back lifts this till's rule and no other's.
void TwoTills::go_offline(Till& till) {
  cloud().control("POST", "/faults",
                  {{"name", "apart-" + till.name + "-" + g_store->stamp},
                   {"rate", 1.0},
                   {"kinds", {"drop_before"}},
                   {"match_headers", {{"x-device-key", till.device_key_digest}}}});
}

void TwoTills::come_back(Till& till) {
  cloud().control("DELETE", "/faults?name=apart-" + till.name + "-" + g_store->stamp);
}

void TwoTills::apart() {
  for (Till* t : tills()) go_offline(*t);
  // A cycle that began before the cut may still be sending: let it end, so that what the test does
  // next is made apart.
  for (Till* t : tills())
    sync_proof::wait_until([&] { return !cycle_running(t->user->sync_state()); }, 30s, 100ms);
}

bool TwoTills::sync_alone(Till& till, bool stay_online, std::chrono::seconds timeout) {
  come_back(till);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  bool quiet = false;
  while (!quiet && left().count() > 0) {
    if (!sync_proof::wait_until([&] { return outbox_count(till.user->sync_state(), "PENDING") == 0; }, left(),
                                100ms))
      break;
    // A whole cycle after the outbox emptied: its pull saw all the cloud held by then.
    const std::string mark = till_time(std::chrono::system_clock::now());
    // The comparison is strict, so a cycle already under way at the mark does not count: it may
    // have pulled before the outbox emptied.
    if (!sync_proof::wait_until([&] { return last_good_cycle_start(till.user->sync_state()) > mark; }, left(),
                                100ms))
      break;
    quiet = outbox_count(till.user->sync_state(), "PENDING") == 0;
  }
  // Done after a timeout as well, so a failed turn does not leave the till online. Waiting for the
  // running cycle keeps it from overlapping the next till's turn.
  if (!stay_online) {
    go_offline(till);
    sync_proof::wait_until([&] { return !cycle_running(till.user->sync_state()); }, 30s, 100ms);
  }
  EXPECT_TRUE(quiet) << till.name << " did not sync alone within " << timeout.count() << " s: "
                     << till.user->sync_state().dump();
  return quiet;
}

bool TwoTills::sync_in_turn(Order order) { return sync_in_turn({&first(order), &second(order), &first(order)}); }

bool TwoTills::sync_in_turn(const std::vector<Till*>& turns) {
  for (Till* t : turns)
    if (!sync_alone(*t)) return false;
  return settle();
}

bool TwoTills::settle(std::chrono::seconds timeout) {
  for (Till* t : tills()) come_back(*t);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  const auto pending = [&] {
    for (Till* t : tills())
      if (outbox_count(t->user->sync_state(), "PENDING")) return true;
    return false;
  };
  bool quiet = false;
  while (!quiet && left().count() > 0) {
    if (!sync_proof::wait_until([&] { return !pending(); }, left(), 100ms)) break;
    // Taken once every outbox is empty, so it lies after the pushes. If b pushed at 10:00:03 while
    // a's cycle had begun at 10:00:02, a may have missed it; with the mark at 10:00:04 only a
    // later cycle counts.
    const std::string mark = till_time(std::chrono::system_clock::now());
    if (!sync_proof::wait_until(
            [&] {
              for (Till* t : tills())
                if (last_good_cycle_start(t->user->sync_state()) <= mark) return false;
              return true;
            },
            left(), 100ms))
      break;
    // If a till has queued rows meanwhile, the others may lack them, so another round with a new
    // mark follows.
    quiet = !pending();
  }
  std::string states;
  for (Till* t : tills()) states += "\n  " + t->name + ": " + t->user->sync_state().dump();
  EXPECT_TRUE(quiet) << "the tills did not go quiet within " << timeout.count() << " s:" << states;
  return quiet;
}

Json TwoTills::dump(Till& till) { return till.user->dump(); }

Json TwoTills::outbox(Till& till) { return till.user->sync_state().at("outbox"); }

bool TwoTills::edit_limit(Till& till, const Json& customer_row, double limit) {
  const Page page = till.user->web().post_form("/customer/edit/" + customer_row.value("uuid", ""),
                                               {{"name", customer_row.value("name", "")},
                                                {"phone", customer_row.value("phone", "")},
                                                {"email", ""},
                                                {"allow_credit", "on"},
                                                {"credit_limit", std::to_string(limit)}});
  return page.status == 302 || page.status == 303;
}

Page TwoTills::conflicts_page(Till& till) {
  // A client of its own signs in, so the session that till.user holds stays with its own account.
  TillUser owner(till.process->url());
  owner.sign_in(owner_username(), password());
  return owner.web().get("/sync/conflicts");
}

std::string TwoTills::as_page_writes(std::string text) {
  // The escape is five characters long, so the search goes on behind it. In Ada's the apostrophe
  // at 3 becomes characters 3 to 7 and the search resumes at 8.
  for (std::size_t at = text.find('\''); at != std::string::npos; at = text.find('\'', at + 5))
    text.replace(at, 1, "&#39;");
  return text;
}

std::size_t TwoTills::times_told(const Page& page, const std::string& text) {
  const std::string written = as_page_writes(text);
  std::size_t n = 0;
  for (std::size_t at = page.body.find(written); at != std::string::npos; at = page.body.find(written, at + 1)) ++n;
  return n;
}

bool TwoTills::is_deleted(const Json& row) {
  const Json deleted = row.value("deleted", Json(0));
  // The flag may be a number or a boolean, and as JSON values 1 and true do not compare equal, so
  // both are tested. A row without the flag counts as live.
  return deleted == 1 || deleted == true;
}

// Text such as "12.50" gives 12.5; null, empty text and booleans give 0, so a null column also
// equals an expected 0.
double TwoTills::number(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string() && !value.get<std::string>().empty()) return std::stod(value.get<std::string>());
  return 0.0;
}

// A table the dump lacks gives no rows. The match is by JSON type as well as value: the text "7"
// does not find the number 7, and a null `value` also finds rows without the column.
std::vector<Json> TwoTills::rows_where(const Json& dump, const std::string& table, const std::string& column,
                                       const Json& value) {
  std::vector<Json> out;
  if (!dump.contains(table)) return out;
  for (const Json& row : dump.at(table))
    if (!is_deleted(row) && row.value(column, Json()) == value) out.push_back(row);
  return out;
}

Json TwoTills::cloud_rows(const std::string& table, const std::string& query) {
  return cloud().select(table, "store_uuid=eq." + store_uuid() + (query.empty() ? "" : "&" + query));
}

void TwoTills::expect_outboxes_empty() {
  for (Till* t : tills()) {
    // What the test's own reads changed a moment ago (an owner signing in to read the sync page stamps
    // the account) goes with the till's next round: the outbox is judged once that round had its time.
    sync_proof::wait_until([&] { return outbox_count(t->user->sync_state(), "PENDING") == 0; }, 30s, 100ms);
    const Json state = t->user->sync_state();
    const Json& box = state.at("outbox");
    // The wait above looks at pending rows alone; here every status must be at zero, so rows that
    // ended in another state fail too.
    for (auto it = box.begin(); it != box.end(); ++it)
      EXPECT_EQ(it.value().get<std::int64_t>(), 0)
          << t->name << " still holds " << it.value() << " outbox rows " << it.key() << ": "
          << state.value("waiting", Json::array()).dump();
  }
}

void TwoTills::expect_tills_agree() {
  // Each other till is compared with the first: with three tills, a against b and a against c.
  const auto differences = [&] {
    std::vector<std::string> found;
    const Json first = dump(*tills().front());
    for (std::size_t i = 1; i < tills().size(); ++i)
      for (const sync_proof::Difference& d : sync_proof::compare_dumps(first, dump(*tills()[i])))
        found.push_back(tills().front()->name + " vs " + tills()[i]->name + ": " + d.describe());
    return found;
  };
  std::vector<std::string> found = differences();
  if (!found.empty()) {
    // A change the test's own reads made (an owner signing in stamps the account with the till) may have
    // gone up while the outboxes were judged: the other tills take it with their next round, so the
    // tills are judged again once every one of them had a round that began after now.
    const std::string mark = till_time(std::chrono::system_clock::now());
    sync_proof::wait_until(
        [&] {
          for (Till* t : tills())
            if (last_good_cycle_start(t->user->sync_state()) <= mark) return false;
          return true;
        },
        30s, 100ms);
    found = differences();
  }
  for (const std::string& d : found) ADD_FAILURE() << d;
}

// Barcode, cost price, base unit and the active flag go out with the same values whatever the row
// holds, so a product made with others would change there too.
void TwoTills::edit_product(Till& till, const std::string& uuid, const std::string& name, const std::string& sku,
                            double price, int min_stock) {
  const Page page = till.user->web().post_form("/inventory/edit/" + uuid, {{"name", name},
                                                                           {"sku", sku},
                                                                           {"barcode", sku + "-B"},
                                                                           {"cost_price", "10"},
                                                                           {"selling_price", std::to_string(price)},
                                                                           {"base_unit", "Piece"},
                                                                           {"min_stock_level", std::to_string(min_stock)},
                                                                           {"active", "on"}});
  ASSERT_EQ(page.status, 302) << till.name << ": " << page.body.substr(0, 400);
}

// Deleted rows are left out on the tills, so a till where the row was deleted fails on the count.
// That failure ends the helper before the later tills and the cloud are read.
void TwoTills::expect_everywhere(const std::string& table, const std::string& uuid, const std::string& column,
                                 double value) {
  for (Till* t : tills()) {
    const auto rows = rows_where(dump(*t), table, "uuid", uuid);
    ASSERT_EQ(rows.size(), 1u) << t->name;
    EXPECT_DOUBLE_EQ(number(rows[0][column]), value) << t->name << " " << column;
  }
  const Json in_cloud = cloud_rows(table, "uuid=eq." + uuid);
  ASSERT_EQ(in_cloud.size(), 1u);
  EXPECT_DOUBLE_EQ(number(in_cloud[0][column]), value) << "cloud " << column;
}

// A second and a half puts two edits in different whole seconds, so their order shows even in
// stamps without fractions.
void TwoTills::pause_between_edits() { std::this_thread::sleep_for(1500ms); }

}  // namespace kov::two_tills
