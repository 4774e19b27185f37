// A damaged database file is not served: bytes overwritten in a copy of a real encrypted database make
// every page (sign-in included) answer the damage page, JSON requests a JSON 503, and serving leaves the
// file's bytes as they were; a sound copy serves as before.
#include "app/damaged_database.h"

#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "app/factory.h"
#include "app/start_check.h"
#include "models/catalogue.h"
#include "models/logs.h"
#include "models/tenancy.h"
#include "platform/crypto/crypto.h"
#include "platform/orm/errors.h"
#include "platform/orm/orm.h"
#include "platform/web/test_client.h"
#include "platform/web/url_codec.h"
#include "support/testing_till.h"

namespace kov::app {
namespace {

namespace fs = std::filesystem;
using testing::TestingTill;
using web::Json;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string file_hash(const fs::path& path) { return crypto::sha256_hex(read_file(path)); }

void overwrite(const fs::path& path, std::streamoff offset, const std::string& bytes) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(offset);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A till's database with a few hundred products written through the data layer, closed; the page size
// and the first page of the product table's b-tree, read before closing.
struct SoundDatabase {
  TestingTill till;
  std::int64_t page_size = 0;
  std::int64_t product_root = 0;
  std::int64_t unsent = 0;  // outbox rows waiting to be sent

  SoundDatabase() {
    auto app = till.testing_app();
    auto& db = *app->extension<orm::Database>(DB_EXTENSION);
    orm::Session s = db.session();
    // The data model stamps every row with the till's store and device.
    auto store = models::Store::create({{"name", "Damaged shop"}});
    s.add(store);
    auto device = std::make_shared<models::DeviceRegistry>();
    device->stable_identifier = "damaged-till";
    device->store_uuid = store->uuid;
    device->activation_status = "active";
    device->is_active = true;
    s.add(device);
    s.commit();
    app->settings().update({{"STORE_UUID", store->uuid}, {"DEVICE_UUID", device->uuid}});
    for (int i = 0; i < 400; ++i) {
      auto p = std::make_shared<models::Product>();
      p->name = "Product " + std::to_string(i) + " with a name long enough to fill pages";
      p->sku = "SKU-" + std::to_string(i);
      p->barcode = "20000" + std::to_string(i);
      p->cost_price = 50 + i;
      p->selling_price = 100 + i;
      s.add(p);
    }
    // Changes not yet sent: three waiting and one the cloud refused (a dead letter is not sent either).
    int n = 0;
    for (const char* status : {"PENDING", "PENDING", "PENDING", "DEAD_LETTER"}) {
      auto change = std::make_shared<models::OperationLog>();
      change->uuid = "00000000-0000-4000-8000-00000000000" + std::to_string(++n);
      change->table_name = "product";
      change->record_uuid = change->uuid;
      change->operation = "INSERT";
      change->status = status;
      s.add(change);
    }
    s.commit();
    page_size = s.execute("PRAGMA page_size").at(0)[0].as_integer();
    unsent = s.execute("SELECT count(*) FROM operation_log WHERE status IN ('PENDING', 'DEAD_LETTER')")
                 .at(0)[0]
                 .as_integer();
    product_root =
        s.execute("SELECT rootpage FROM sqlite_master WHERE name = 'product'").at(0)[0].as_integer();
  }

  fs::path path() const { return till.dir.path() / "pos.db"; }

  // A new till whose data folder holds a copy of this database and its key.
  std::unique_ptr<TestingTill> copy() const {
    auto other = std::make_unique<TestingTill>();
    for (const char* suffix : {"", ".key"})
      fs::copy_file(path().string() + suffix, (other->dir.path() / "pos.db").string() + suffix);
    return other;
  }
};

class DamagedDatabaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sound_ = new SoundDatabase(); }
  static void TearDownTestSuite() {
    delete sound_;
    sound_ = nullptr;
  }
  static SoundDatabase* sound_;
};
SoundDatabase* DamagedDatabaseTest::sound_ = nullptr;

TEST_F(DamagedDatabaseTest, TheClosedDatabaseHoldsEverythingInItsMainFile) {
  // The damage below is written into pos.db; a leftover write-ahead log would hold pages it misses.
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(sound_->path().string() + "-wal") ||
              fs::file_size(sound_->path().string() + "-wal") == 0);
  EXPECT_GT(sound_->product_root, 2);
  EXPECT_GE(sound_->unsent, 4);
  EXPECT_GT(fs::file_size(sound_->path()),
            static_cast<std::uintmax_t>(sound_->product_root * sound_->page_size));
}

TEST_F(DamagedDatabaseTest, ASoundCopyServesAsBefore) {
  auto till = sound_->copy();
  auto app = till->testing_app();
  web::TestClient client(*app);
  EXPECT_EQ(client.get("/auth/login").status, 200);
  auto& db = *app->extension<orm::Database>(DB_EXTENSION);
  orm::Session s = db.session();
  EXPECT_EQ(s.execute("SELECT count(*) FROM product").at(0)[0].as_integer(), 400);
}

TEST_F(DamagedDatabaseTest, EveryPageAnswersTheDamagePageAndTheFileStaysAsItWas) {
  struct Case {
    const char* name;
    bool first_page;
  } cases[] = {{"a page of the product table", false}, {"the first page", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto till = sound_->copy();
    const fs::path db = till->dir.path() / "pos.db";
    const std::int64_t page = c.first_page ? 1 : sound_->product_root;
    overwrite(db, (page - 1) * sound_->page_size + sound_->page_size / 2, std::string(16, '\x5a'));
    const fs::path backup = till->dir.path() / "backups" / "pos_migration_20260101_090000.db";
    fs::create_directories(backup.parent_path());
    std::ofstream(backup) << "backup";
    const std::string before = file_hash(db);

    {
      auto app = till->testing_app();
      web::TestClient client(*app);
      for (const char* url : {"/auth/login", "/sales/", "/", "/pos/"}) {
        SCOPED_TRACE(url);
        auto r = client.get(url);
        EXPECT_EQ(r.status, 503);
        EXPECT_NE(r.body.find(DAMAGED_DATABASE_MESSAGE), std::string::npos);
        EXPECT_NE(r.body.find(backup.string()), std::string::npos);
        // The outbox lies in other pages than the product table's, so its count is read there.
        EXPECT_NE(r.body.find(c.first_page ? std::string("cannot be read from the damaged file")
                                           : std::to_string(sound_->unsent) +
                                                 " changes made on this till were not yet sent"),
                  std::string::npos);
      }
      auto sign_in = client.post("/auth/login", {.form = {{"username", "owner"}, {"password", "secret"}}});
      EXPECT_EQ(sign_in.status, 503);
      auto json = client.post("/pos/cart/add", {.json = Json{{"product_uuid", "x"}, {"quantity", 1}}});
      EXPECT_EQ(json.status, 503);
      EXPECT_EQ(json.json(), (Json{{"error", DAMAGED_DATABASE_MESSAGE}}));
      auto asked = client.get("/sales/", {.headers = {{"Accept", "application/json"}}});
      EXPECT_EQ(asked.status, 503);
      EXPECT_EQ(asked.json(), (Json{{"error", DAMAGED_DATABASE_MESSAGE}}));
      EXPECT_EQ(client.get("/static/vendor/bootstrap/css/bootstrap.min.css").status, 200);
      EXPECT_EQ(file_hash(db), before);
    }
    EXPECT_EQ(file_hash(db), before);
  }
}

// Another till's database copied in over this till's own: the key file beside it is this till's, which
// opens none of its pages. Every page says so, not that the file is damaged, and both files are kept.
TEST_F(DamagedDatabaseTest, ADatabaseTheKeyFileDoesNotOpenAnswersTheKeyPageAndKeepsBothFiles) {
  TestingTill till;
  const fs::path db = till.dir.path() / "pos.db";
  const fs::path key = db.string() + ".key";
  // This till's own database, key and sessions (test tills draw the same keys: this one is its own).
  std::ofstream(key) << "0123456789abcdef0123456789abcdef";
  { auto own = till.testing_app(); }
  fs::copy_file(sound_->path(), db, fs::copy_options::overwrite_existing);
  const std::string key_before = read_file(key), db_before = file_hash(db);
  ASSERT_NE(key_before, read_file(sound_->path().string() + ".key"));

  {
    auto app = till.testing_app();
    web::TestClient client(*app);
    for (const char* url : {"/auth/login", "/sales/", "/"}) {
      SCOPED_TRACE(url);
      auto r = client.get(url);
      EXPECT_EQ(r.status, 503);
      EXPECT_NE(r.body.find(WRONG_KEY_MESSAGE), std::string::npos);
      EXPECT_NE(r.body.find(web::html_escape(key.string())), std::string::npos);
      EXPECT_EQ(r.body.find(DAMAGED_DATABASE_MESSAGE), std::string::npos);
      EXPECT_EQ(r.body.find("integrity check"), std::string::npos);
    }
    auto sign_in = client.post("/auth/login", {.form = {{"username", "owner"}, {"password", "secret"}}});
    EXPECT_EQ(sign_in.status, 503);
    auto json = client.post("/pos/cart/add", {.json = Json{{"product_uuid", "x"}, {"quantity", 1}}});
    EXPECT_EQ(json.status, 503);
    EXPECT_EQ(json.json(), (Json{{"error", WRONG_KEY_MESSAGE}}));
    EXPECT_EQ(client.get("/static/vendor/bootstrap/css/bootstrap.min.css").status, 200);
  }
  EXPECT_EQ(read_file(key), key_before);
  EXPECT_EQ(file_hash(db), db_before);

  // With its own key file put back, the same file serves.
  fs::copy_file(sound_->path().string() + ".key", key, fs::copy_options::overwrite_existing);
  auto app = till.testing_app();
  web::TestClient client(*app);
  EXPECT_EQ(client.get("/auth/login").status, 200);
}

// A till that closed cleanly after its check passed starts serving at once and checks its file beside;
// any other file is checked before it is served.
struct ClosedTill {
  TestingTill till;
  std::int64_t page_size = 0, product_root = 0;
  std::string store;

  ClosedTill() {
    auto app = till.testing_app();
    orm::Session s = app->extension<orm::Database>(DB_EXTENSION)->session();
    auto store = models::Store::create({{"name", "Closed shop"}});
    s.add(store);
    s.commit();
    this->store = store->uuid;
    app->settings().update({{"STORE_UUID", store->uuid}, {"DEVICE_UUID", "closed-till"}});
    for (int i = 0; i < 200; ++i) {
      auto p = std::make_shared<models::Product>();
      p->name = "Product " + std::to_string(i) + " with a name long enough to fill pages";
      p->sku = "SKU-" + std::to_string(i);
      p->cost_price = 50;
      p->selling_price = 100;
      s.add(p);
    }
    s.commit();
    page_size = s.execute("PRAGMA page_size").at(0)[0].as_integer();
    product_root =
        s.execute("SELECT rootpage FROM sqlite_master WHERE name = 'product'").at(0)[0].as_integer();
  }

  fs::path db() const { return till.dir.path() / "pos.db"; }
  fs::path note() const { return clean_close_note_path(db()); }
  void damage_a_page() const {
    overwrite(db(), (product_root - 1) * page_size + page_size / 2, std::string(16, '\x5a'));
  }
};

TEST(StartCheck, AFileAsTheTillClosedItIsServedAtOnceAndCheckedBeside) {
  enum class Found { sound, damaged };
  struct Case {
    const char* name;
    std::function<void(const ClosedTill&)> since_close;
    bool beside;  // checked while serving, not before
    Found found;
  } cases[] = {
      {"untouched", [](const ClosedTill&) {}, true, Found::sound},
      // Damage that leaves the file's size and time alone (a disk's fault) is found by the check beside.
      {"a page damaged, its time kept",
       [](const ClosedTill& t) {
         const auto when = fs::last_write_time(t.db());
         t.damage_a_page();
         fs::last_write_time(t.db(), when);
       },
       true, Found::damaged},
      {"a page damaged", [](const ClosedTill& t) { t.damage_a_page(); }, false, Found::damaged},
      // A till that stopped without closing left no note.
      {"the note gone", [](const ClosedTill& t) { fs::remove(t.note()); }, false, Found::sound},
      {"another file copied in",
       [](const ClosedTill& t) {
         const fs::path copy = t.db().string() + ".copy";
         fs::copy_file(t.db(), copy);
         fs::rename(copy, t.db());
       },
       false, Found::sound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClosedTill closed;
    ASSERT_TRUE(fs::exists(closed.note()));
    c.since_close(closed);
    {
      auto app = closed.till.testing_app();
      app->settings().update({{"STORE_UUID", closed.store}, {"DEVICE_UUID", "closed-till"}});
      EXPECT_FALSE(fs::exists(closed.note()));  // a till killed now leaves none
      auto check = app->extension<StartCheck>(START_CHECK_EXTENSION);
      ASSERT_EQ(check != nullptr, c.beside);
      web::TestClient client(*app);
      if (check) {
        check->wait();
      } else {
        EXPECT_EQ(client.get("/auth/login").status, c.found == Found::sound ? 200 : 503);
      }
      auto r = client.get("/auth/login");
      EXPECT_EQ(r.status, c.found == Found::sound ? 200 : 503);
      if (c.found == Found::damaged) {
        EXPECT_NE(r.body.find(DAMAGED_DATABASE_MESSAGE), std::string::npos);
        if (check) {
          EXPECT_TRUE(app->settings().get("STORE_UUID").is_null());  // the sync stops
        }
      }
    }
    EXPECT_EQ(fs::exists(closed.note()), c.found == Found::sound);
  }
}

TEST(StartCheck, NoNoteWhileAConnectionOutlivesTheTill) {
  ClosedTill closed;
  fs::remove(closed.note());
  orm::SqliteHandle other;
  {
    auto app = closed.till.testing_app();
    other = closed.till.load_config().engine_creator();
    ASSERT_EQ(sqlite3_exec(other.get(), "SELECT count(*) FROM product", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  // The write-ahead log stays while a connection is open: the main file alone is not the database.
  EXPECT_FALSE(fs::exists(closed.note()));
  other.reset();
  auto app = closed.till.testing_app();
  EXPECT_EQ(app->extension<StartCheck>(START_CHECK_EXTENSION), nullptr);
}

TEST(DamagedDatabaseInRequest, AMalformedAnswerTurnsTheTillToTheDamagePage) {
  TestingTill till;
  CreateAppOptions o = till.options();
  o.settings["TESTING"] = true;
  o.services.guard = [](web::App&, const std::set<std::string>&) { return web::BeforeRequestHook{}; };
  auto app = create_app(true, o);
  app->add_url_rule("/broken", "broken", [](web::Request&) -> web::Response {
    throw orm::OperationalError("database disk image is malformed", SQLITE_CORRUPT);
  });
  app->add_url_rule("/failing", "failing", [](web::Request&) -> web::Response {
    throw orm::OperationalError("no such table: missing", SQLITE_ERROR);
  });
  web::TestClient client(*app);
  // Another failure stays the plain error page and changes nothing.
  EXPECT_EQ(client.get("/failing").status, 500);
  EXPECT_EQ(client.get("/auth/login").status, 200);

  auto r = client.get("/broken");
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find(DAMAGED_DATABASE_MESSAGE), std::string::npos);
  EXPECT_EQ(client.get("/auth/login").status, 503);
  EXPECT_EQ(client.get("/static/vendor/bootstrap/css/bootstrap.min.css").status, 200);
}

}  // namespace
}  // namespace kov::app
