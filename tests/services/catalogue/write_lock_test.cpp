// The catalogue operations that check what they read and then write hold the write lock from before
// that read: another connection (another worker of the till) trying to write at the moment the
// operation reads finds the database locked, rather than changing what the operation just checked.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "config/utils.h"
#include "services/catalogue/bulk_prices.h"
#include "services/catalogue/catalogue_test.h"
#include "services/catalogue/categories.h"
#include "services/catalogue/csv_files.h"
#include "services/catalogue/product_links.h"
#include "services/catalogue/suppliers.h"
#include "services/catalogue/upload_rows.h"

namespace kov::testing {
namespace {

namespace catalogue = services::catalogue;

// The other worker: when the operation's connection starts a statement holding `needle`, it tries to
// take the write lock on a connection of its own that does not wait.
struct OtherWriter {
  sqlite3* other = nullptr;
  const char* needle = nullptr;
  bool tried = false;
  bool got_in = false;

  static int on_statement(unsigned type, void* self, void*, void* text) {
    auto* w = static_cast<OtherWriter*>(self);
    if (type != SQLITE_TRACE_STMT || w->tried || !w->needle || !text) return 0;
    if (!std::strstr(static_cast<const char*>(text), w->needle)) return 0;
    w->tried = true;
    w->got_in = sqlite3_exec(w->other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (w->got_in) sqlite3_exec(w->other, "ROLLBACK", nullptr, nullptr, nullptr);
    return 0;
  }
};

class WriteLock : public CatalogueTest {
 protected:
  // A session whose statements the other writer watches.
  std::unique_ptr<orm::Session> watched_session(OtherWriter& writer) {
    orm::SqliteHandle handle = config::create_encrypted_connection(db_path());
    sqlite3_trace_v2(handle.get(), SQLITE_TRACE_STMT, &OtherWriter::on_statement, &writer);
    return std::make_unique<orm::Session>(std::move(handle), models::make_events());
  }
};

TEST_F(WriteLock, CheckThenWriteOperationsKeepOtherWritersOutFromTheirFirstRead) {
  const std::string rice = make_product("RICE", "5");
  std::string category, bulk, supplier;
  {
    auto s = open_session();
    catalogue::CategoryForm f;
    f.name = "Grains";
    ASSERT_TRUE(catalogue::save_category(*s, actor().store_uuid, f).ok());
    category = s->query<models::Category>().one()->uuid;
    catalogue::BulkPriceForm sack;
    sack.unit_name = "Sack";
    sack.quantity_per_unit = "25";
    sack.selling_price = "300";
    sack.cost_price = "250";
    ASSERT_TRUE(catalogue::save_bulk_price(*s, actor().store_uuid, rice, sack).ok());
    bulk = s->query<models::BulkPrice>().one()->uuid;
    catalogue::SupplierForm acme;
    acme.name = "Acme";
    ASSERT_TRUE(catalogue::save_supplier(*s, actor().store_uuid, acme).ok());
    supplier = s->query<models::Supplier>().one()->uuid;
  }
  const catalogue::Store store = actor().store_uuid;
  struct Case {
    const char* name;
    const char* needle;  // the read of what the operation checks
    std::function<bool(orm::Session&)> operation;
  };
  const std::vector<Case> cases = {
      {"product edit", "FROM \"product\"",
       [&](orm::Session& s) {
         catalogue::ProductForm f;
         f.name = "Rice";
         f.sku = "RICE";
         f.stock_change = "-1";
         std::vector<std::string> warnings;
         return catalogue::edit_product(s, actor(), rice, f, std::chrono::seconds(0), warnings).ok();
       }},
      {"activation", "FROM \"product\"",
       [&](orm::Session& s) { return catalogue::toggle_product_active(s, store, rice).ok(); }},
      {"product link", "FROM \"category\"",
       [&](orm::Session& s) {
         return catalogue::change_product_link(s, store,
                                               {catalogue::LinkOwner::category, category, rice, "add"})
             .ok();
       }},
      {"category deletion", "FROM \"category\"",
       [&](orm::Session& s) {
         // Refused: the product linked just before is in it.
         return !catalogue::delete_category(s, store, category).ok();
       }},
      {"supplier deletion", "FROM \"supplier\"",
       [&](orm::Session& s) { return catalogue::delete_supplier(s, store, supplier).ok(); }},
      {"bulk price activation", "FROM \"bulk_price\"",
       [&](orm::Session& s) { return catalogue::toggle_bulk_price(s, store, bulk).ok(); }},
      {"bulk price deletion", "FROM \"bulk_price\"",
       [&](orm::Session& s) { return catalogue::delete_bulk_price(s, store, bulk).ok(); }},
      {"csv upload", "FROM \"product\"",
       [&](orm::Session& s) {
         const std::string file = kUploadHeader + "\n" + upload_row("Rice", "10", "15", "3", "RICE") + "\n";
         return catalogue::import_products_csv(s, actor(), file, "add").ok;
       }},
  };
  orm::SqliteHandle other = config::create_encrypted_connection(db_path());
  sqlite3_busy_timeout(other.get(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OtherWriter writer;
    writer.other = other.get();
    writer.needle = c.needle;
    auto s = watched_session(writer);
    EXPECT_TRUE(c.operation(*s)) << "the operation did what it does";
    ASSERT_TRUE(writer.tried) << "no statement held " << c.needle;
    EXPECT_FALSE(writer.got_in) << "another writer got in between the read and the write";
  }
}

}  // namespace
}  // namespace kov::testing
