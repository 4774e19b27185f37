// The backup pages through the in-process client on a real encrypted database: who may use them, the
// download, the status, the schedule notice, and restores with their refusals.
#include <filesystem>
#include <fstream>
#include <regex>

#include "app/factory.h"
#include "maintenance_fixture.h"
#include "migrations/backup_manager.h"
#include "migrations/catalogue_version.h"
#include "models/money_totals.h"
#include "models/tenancy.h"
#include "platform/web/test_client.h"
#include "support/testing_till.h"
#include "support/till_rows.h"
#include "support/till_test.h"

namespace kov::maintenance_testing {
namespace {

namespace fs = std::filesystem;
using web::Json;

// Each test gets an app with one store, one branch, an active device and one user per role. The
// tests then act through client() and check both the answers and the files that appear around
// db_path.
class BackupPages : public kov::testing::TillTest {
 protected:
  BackupPages() {
    options_ = till_.testing_options();
    orm::Session s = db();
    s.add(models::Store::create({{"uuid", "store-1"}, {"name", "Corner Shop"}}));
    kov::testing::add_branch(s, "branch-1", "store-1", "Main");
    s.commit();
    kov::testing::add_active_device(*app_, s, "store-1", "branch-1", "perm-till", "key-till");
    // The user names are "u_" plus the role, and sign_in() builds the same name. "admin" and
    // "Admin" are both present because the role check must tell them apart: the first may use the
    // pages, the second may not.
    for (const char* role : {"owner", "admin", "manager", "cashier", "user", "Admin"})
      s.add(kov::testing::new_user(std::string("u_") + role, "pass-word", role, std::string("store-1")));
    s.commit();
    db_path = fs::path(app_->settings().get_string("SQLALCHEMY_DATABASE_URI").substr(10));
  }

  // A successful login is a redirect, hence 302. The ASSERT leaves only this helper: after a
  // failed login the test is marked as failed but carries on, signed out.
  void sign_in(const std::string& role) {
    ASSERT_EQ(kov::testing::post_login(client(), "u_" + role, "pass-word").status, 302);
  }
  Json flashes(const web::TestResponse& r) { return kov::testing::flashes(client(), r); }
  // Opens a session of its own for each count, so a count taken after a restore doesn't lean on a
  // session from before it.
  std::int64_t users() {
    orm::Session s = db();
    return s.execute("SELECT count(*) FROM user")[0][0].as_integer();
  }
  // Posts the data as a file upload in the field "backup_file" and hands back the answer itself,
  // so that callers can check where it redirects.
  web::TestResponse restore(const std::string& filename, const std::string& data) {
    web::RequestOptions o;
    o.files = {{"backup_file", filename, "application/octet-stream", data}};
    return client().post("/backup/backup/restore", o);
  }
  // Looks only at the database's own folder, not below it, so copies in "backups" are not found
  // here. It returns bare file names, and a caller that needs a path must join them to the folder
  // again.
  std::vector<std::string> beside_database(const std::string& part) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(db_path.parent_path()))
      if (e.path().filename().string().find(part) != std::string::npos)
        out.push_back(e.path().filename().string());
    return out;
  }

  // Fixed once in the constructor. The backups folder, the safety copies and the key file are all
  // located from it.
  fs::path db_path;
};

TEST_F(BackupPages, OnlyOwnersAndAdminsMayUseThem) {
  for (const char* role : {"manager", "cashier", "user", "Admin"}) {
    SCOPED_TRACE(role);
    // Without this the next role would start with the previous user's session still in its
    // cookies.
    client().clear_cookies();
    sign_in(role);
    // Only the first entry spells out std::pair: the element type is deduced from it, and the
    // plain braces after it convert to that type.
    for (const auto& [method, url] : {std::pair{"GET", "/backup/"},
                                      {"GET", "/backup/admin/backup/download"},
                                      {"GET", "/backup/admin/backup/status"},
                                      {"POST", "/backup/admin/backup/auto-schedule"},
                                      {"POST", "/backup/backup/restore"}}) {
      SCOPED_TRACE(url);
      const auto r = client().open(method, url);
      // A refusal is a redirect to the till with a flashed message, not an error status, so the
      // status alone doesn't tell it from other redirects. The location and the message are
      // checked as well.
      ASSERT_EQ(r.status, 302);
      EXPECT_EQ(r.location(), "/pos/");
      EXPECT_EQ(flashes(r),
                (Json::array({{"danger", "You do not have permission to perform database backups."}})));
    }
  }
  // Four roles times five routes make twenty refused requests, and none of them may leave a trace
  // on disk: permission is checked before the backups folder is made or a safety copy is written.
  EXPECT_FALSE(fs::exists(db_path.parent_path() / "backups"));
  EXPECT_TRUE(beside_database("before_restore").empty());
  client().clear_cookies();
  EXPECT_EQ(client().get("/backup/admin/backup/status").status, 302) << "signed out: the sign-in page";
}

TEST_F(BackupPages, TheDownloadIsAConsistentCopyUnderTheSameKeyKeptInTheBackupsFolder) {
  sign_in("admin");
  const auto r = client().get("/backup/admin/backup/download");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type(), "application/x-sqlite3");
  std::smatch m;
  // The header must live in a named string, because the match results point into it and m.str() is
  // still used further down. A missing header becomes empty text, which fails the search below
  // with a readable message.
  const std::string disposition = r.headers.get("Content-Disposition", "");
  ASSERT_TRUE(std::regex_search(disposition, m, std::regex(R"(kovrinda_backup_\d{8}_\d{6}\.db)")))
      << disposition;
  const fs::path kept = db_path.parent_path() / "backups" / m.str();
  ASSERT_TRUE(fs::exists(kept));
  std::ifstream in(kept, std::ios::binary);
  // The client receives byte for byte what is kept in the folder. The file is opened in binary
  // mode so that nothing is translated on reading.
  EXPECT_EQ(r.body, std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  // check_database_file() returns the reason for a refusal, so no value means the copy passed. The
  // key is the live database's, which shows that the copy was not written under another one.
  EXPECT_FALSE(migrations::check_database_file(kept, migrations::database_key(db_path)).has_value());
  // The download's own answer is the file, so the success message turns up on the next page that
  // is fetched.
  EXPECT_EQ(flashes(client().get("/backup/")),
            (Json::array({{"success", "Database backup created: " + m.str()}})));
}

TEST_F(BackupPages, TheStatusListsTheTenNewestCopies) {
  sign_in("owner");
  // With no copies made yet the status must still answer: a count of zero and a null latest entry,
  // rather than an error.
  Json status = client().get("/backup/admin/backup/status").json();
  EXPECT_GT(status["database_size_mb"].get<double>(), 0.0);
  EXPECT_EQ(status["backup_count"], 0);
  EXPECT_TRUE(status["latest_backup"].is_null());
  const fs::path folder = db_path.parent_path() / "backups";
  fs::create_directories(folder);
  // Twelve copies against a limit of ten: the list should run from day 12 down to day 03, leaving
  // out 01 and 02. Each file holds 1048576 / 4 = 262144 bytes, which is the 0.25 MB expected
  // below.
  for (int day = 1; day <= 12; ++day) {
    char name[64];
    std::snprintf(name, sizeof name, "kovrinda_backup_202612%02d_120000.db", day);
    std::ofstream(folder / name) << std::string(1048576 / 4, 'x');
  }
  // By its date this name would come first if it were counted. It is left out because the ".db"
  // ending is matched with its case, and notes.txt is no backup by name at all.
  std::ofstream(folder / "kovrinda_backup_20991231_000000.DB") << "x";
  std::ofstream(folder / "notes.txt") << "x";
  // The newest copy by name becomes the oldest by file time, yet it must stay first: the order
  // follows the name, not the time. Fifty hours are two full days and two hours, so age_days is
  // rounded down to 2.
  fs::last_write_time(folder / "kovrinda_backup_20261212_120000.db",
                      fs::file_time_type::clock::now() - std::chrono::hours(50));
  web::RequestOptions xhr;
  xhr.headers = {{"X-Requested-With", "XMLHttpRequest"}};
  status = client().get("/backup/admin/backup/status").json();
  // The answer is the same JSON whether or not the request is marked as coming from a script.
  EXPECT_EQ(client().get("/backup/admin/backup/status", xhr).json(), status);
  // The count is that of the listed copies, ten, not of the twelve that lie in the folder.
  EXPECT_EQ(status["backup_count"], 10);
  ASSERT_EQ(status["backups"].size(), 10u);
  EXPECT_EQ(status["backups"][0]["filename"], "kovrinda_backup_20261212_120000.db");
  EXPECT_EQ(status["backups"][9]["filename"], "kovrinda_backup_20261203_120000.db");
  EXPECT_EQ(status["latest_backup"], status["backups"][0]);
  EXPECT_EQ(status["backups"][0]["size_mb"], 0.25);
  EXPECT_EQ(status["backups"][0]["age_days"], 2);
  // Only the shape is checked, since the time itself depends on when the test runs.
  EXPECT_TRUE(std::regex_match(status["backups"][0]["created"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
}

TEST_F(BackupPages, SchedulingSaysAutomaticBackupsAreNotAvailable) {
  sign_in("owner");
  const auto r = client().post("/backup/admin/backup/auto-schedule");
  EXPECT_EQ(r.location(), "/pos/");
  // Even an owner, who passes the permission check, gets just an information notice and a
  // redirect.
  EXPECT_EQ(
      flashes(r),
      (Json::array(
          {{"info", "Automatic backups are not available in this version; download a backup instead."}})));
}

// A backup made before the till kept its sales' day totals: once restored, the money pages read totals
// built from the restored sales, not an empty or missing table.
TEST_F(BackupPages, ARestoreOfABackupWithoutDayTotalsBuildsThem) {
  sign_in("owner");
  {
    orm::Session s = db();
    const std::string owner =
        s.execute("SELECT uuid FROM user WHERE username = 'u_owner'").at(0)[0].as_text();
    // The triggers go before the table and before the insert below. Any left behind could still
    // refer to the dropped table and make the insert fail. Their names are read from the schema,
    // so this test needs no list of them.
    for (const auto& row : s.execute("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                                     "'money_total_%'"))
      s.execute("DROP TRIGGER " + row[0].as_text());
    s.execute("DROP TABLE sale_day_total");
    // One sale of 250 at noon on 2026-03-10, written while neither the triggers nor the table
    // exist, so no day total is recorded for it.
    s.execute(
        "INSERT INTO sale (uuid, store_uuid, user_uuid, created_at, sale_date, total, amount_paid, balance, "
        "payment_mode, deleted, vector_clock) VALUES ('sale-1', 'store-1', :u, '2026-03-10 "
        "12:00:00.000000+00:00', "
        "'2026-03-10 12:00:00.000000+00:00', 250, 250, 0, 'Cash', 0, '{}')",
        {{"u", owner}});
    s.commit();
  }
  // The copy is taken in exactly this state: it holds the sale but no table of totals.
  const auto download = client().get("/backup/admin/backup/download");
  ASSERT_EQ(download.status, 200);
  {
    orm::Session s = db();
    // The live database is now made the opposite of the backup, with the totals installed and the
    // sale deleted. A total found after the restore can then only have been built from the
    // restored sale.
    ASSERT_TRUE(models::money_totals::install(s.connection()));
    s.execute("DELETE FROM sale");
    s.commit();
  }
  // A restore that succeeds sends the user to the logout page, while a refused one goes back to
  // /pos/. The location is therefore what tells the two apart.
  ASSERT_EQ(restore("kovrinda_backup_mine.db", download.body).location(), "/auth/logout");
  orm::Session s = db();
  const auto rows = s.execute("SELECT day, sales, total FROM sale_day_total");
  // The single restored sale gives a single row: its day, a count of 1 and a total of 250.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].as_text(), "2026-03-10");
  EXPECT_EQ(rows[0][1].as_integer(), 1);
  EXPECT_DOUBLE_EQ(rows[0][2].as_real(), 250);
}

// The product lists' versions count on from the backup's numbers after a restore: a tag handed out
// before it must not come back for a different list.
TEST_F(BackupPages, ARestoreGivesTheProductListsNewTags) {
  sign_in("owner");
  // Renames the products there are and adds one, the same statements on each call. Two calls that
  // start from the same database therefore make the same number of writes and differ only in the
  // text. The random uuid keeps repeated inserts from clashing.
  const auto change = [&](const char* name) {
    orm::Session s = db();
    s.execute("UPDATE product SET name = :n", {{"n", std::string(name)}});
    s.execute(
        "INSERT INTO product (uuid, name, sku, cost_price, selling_price, stock, missing_quantity, base_unit, "
        "store_uuid, deleted, created_at, vector_clock) VALUES (lower(hex(randomblob(8))), :n, :n, 1, 2, 1, 0, "
        "'Piece', 'store-1', 0, '2026-01-01 08:00:00.000000+00:00', '{}')",
        {{"n", std::string(name)}});
    s.commit();
  };
  // Reads the versions of both product lists, the till's and the dashboard's, in one session.
  const auto tags = [&] {
    orm::Session s = db();
    return std::pair{migrations::catalogue_version(s, migrations::ProductList::till),
                     migrations::catalogue_version(s, migrations::ProductList::dashboard)};
  };
  const auto download = client().get("/backup/admin/backup/download");
  ASSERT_EQ(download.status, 200);
  // This change comes after the backup, so the restore undoes it. If the backup's version is n and
  // the change adds k, the tag here is n + k. A restore that merely put n back would reach n + k
  // again after the next change, with Coffee in place of Tea.
  change("Tea");
  const auto before = tags();
  ASSERT_TRUE(before.first && before.second);
  ASSERT_EQ(restore("kovrinda_backup_mine.db", download.body).location(), "/auth/logout");
  change("Coffee");  // as many writes since the backup as before the restore, of other content
  const auto after = tags();
  ASSERT_TRUE(after.first && after.second);
  EXPECT_NE(after.first, before.first);
  EXPECT_NE(after.second, before.second);
}

TEST_F(BackupPages, ARestoreRefusesWhatIsNotABackupOfThisTill) {
  sign_in("owner");
  // The cases are ordered by how far the request gets. A row without a file sends an ordinary form
  // field instead, and safety_copy says whether the refusal comes so late that the live database
  // has already been copied. Only the last row gets that far: its name is acceptable and its
  // content is not.
  const struct {
    bool with_file;
    const char* name;
    std::string data;
    std::string message;
    bool safety_copy;
  } refusals[] = {{false, "", "", "No backup file provided.", false},
                  {true, "", "x", "No file selected.", false},
                  {true, "backup.DB", "x", "Invalid backup file. Must be a .db file.", false},
                  {true, "notes.db", "plain text, not a database",
                   "Invalid backup file: file is encrypted or is not a database", true}};
  const std::int64_t before = users();
  int copies = 0;
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.message);
    web::RequestOptions o;
    if (r.with_file)
      o.files = {{"backup_file", r.name, "application/octet-stream", r.data}};
    else
      o.form = {{"other", "1"}};
    const auto answer = client().post("/backup/backup/restore", o);
    EXPECT_EQ(answer.location(), "/pos/");
    EXPECT_EQ(flashes(answer), (Json::array({{"danger", r.message}})));
    // The flag adds 0 or 1, so the safety copies expected after the four rows are 0, 0, 0 and 1.
    // The copy made for the last row stays on disk although the restore was refused.
    copies += r.safety_copy;
    EXPECT_EQ(beside_database(".before_restore_").size(), copies > 0 ? 1u : 0u);
    // The uploaded data must not be left lying beside the database, even when its content was
    // refused.
    EXPECT_TRUE(beside_database(".temp_restore").empty());
  }
  // The refusals leave the live rows as they were.
  EXPECT_EQ(users(), before);
}

TEST_F(BackupPages, ARestoreOfAnEarlierDownloadBringsBackTheDataAsItWas) {
  sign_in("owner");
  const auto download = client().get("/backup/admin/backup/download");
  ASSERT_EQ(download.status, 200);
  // Counted right after the download, before another user is added, so this is the number the
  // restore must bring back.
  const std::int64_t at_backup = users();
  {
    orm::Session s = db();
    s.add(kov::testing::new_user("later", "pass-word", "user", std::string("store-1")));
    s.commit();
  }
  ASSERT_EQ(users(), at_backup + 1);
  // The capture has to exist before the restore, or the line it logs would be missed.
  kov::testing::LogCapture logs("app");
  const auto r = restore("kovrinda_backup_mine.db", download.body);
  ASSERT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), "/auth/logout");
  EXPECT_EQ(users(), at_backup) << "the user added after the backup is gone";
  const auto safety = beside_database(".before_restore_");
  ASSERT_EQ(safety.size(), 1u);
  EXPECT_TRUE(beside_database(".temp_restore").empty());
  bool logged = false;
  // Other lines may be logged during the restore, so all of them are searched for the one that
  // names the user and the uploaded file.
  for (const auto& l : logs.lines())
    logged |= l.text == "Database restored by u_owner from kovrinda_backup_mine.db";
  EXPECT_TRUE(logged);
  // The safety copy holds the database as it was just before the restore.
  const std::string safety_path = (db_path.parent_path() / safety[0]).string();
  // Opening an encrypted database uses the key file beside it, named after the database with
  // ".key" added. The safety copy was made under the live key, so that key file is copied next to
  // it first.
  fs::copy_file(db_path.string() + ".key", safety_path + ".key");
  orm::Connection copy{config::create_encrypted_connection(safety_path, till_.facts, till_.random)};
  // One more than at the backup, because the user "later" was still there when the safety copy was
  // taken.
  EXPECT_EQ(scalar(copy, "SELECT count(*) FROM user"), at_backup + 1);
  // The till goes on writing into the restored database.
  orm::Session s = db();
  s.add(kov::testing::new_user("after", "pass-word", "user", std::string("store-1")));
  s.commit();
  // The same figure as before the restore but a different user: "later" went with the restore and
  // "after" was added since.
  EXPECT_EQ(users(), at_backup + 1);
}

}  // namespace
}  // namespace kov::maintenance_testing

namespace kov::maintenance_testing {
namespace {

// Uses no fixture, because the older database has to be on disk before the app is made.
TEST(StartUp, RepairsAnOlderDatabaseBeforeTheTillServesIt) {
  kov::testing::TestingTill till;
  const std::string path = (till.dir.path() / "pos.db").string();
  {
    orm::Connection old{config::create_encrypted_connection(path, till.facts, till.random)};
    // The old layout differs in its column names, has no uuid column and writes the status in
    // small letters. It also contains a tax_record table with a row in it.
    old.exec(
        "CREATE TABLE operation_log (table_name TEXT, record_id TEXT, op_type TEXT, status TEXT, created_at "
        "DATETIME);"
        "INSERT INTO operation_log VALUES ('product', 'p1', 'INSERT', 'pending', '2026-01-01 10:00:00');"
        "CREATE TABLE tax_record (id INTEGER PRIMARY KEY); INSERT INTO tax_record VALUES (1);");
  }
  // Making the app is enough to run the repair; no request is sent before the results are read.
  auto app = till.testing_app();
  orm::Session s = app->extension<orm::Database>(app::DB_EXTENSION)->session();
  // The row survives with its values under the new names: record_id is read as record_uuid and
  // op_type as operation. The status is now in capitals, and the row has gained a uuid of 36
  // characters.
  const orm::Rows outbox =
      s.execute("SELECT record_uuid, operation, status, length(uuid) FROM operation_log");
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_EQ(outbox[0][0].as_text(), "p1");
  EXPECT_EQ(outbox[0][1].as_text(), "INSERT");
  EXPECT_EQ(outbox[0][2].as_text(), "PENDING");
  EXPECT_EQ(outbox[0][3].as_integer(), 36);
  // The table is dropped even though it held a row.
  EXPECT_TRUE(s.execute("SELECT 1 FROM sqlite_master WHERE name = 'tax_record'").empty());
}

}  // namespace
}  // namespace kov::maintenance_testing
