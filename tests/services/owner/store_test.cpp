// The owner's store operations: the branding rules and the store form, device removal, the log page
// and the recovery of deleted products.
#include "services/owner/store.h"

#include "models/logs.h"
#include "models/sync_record.h"
#include "services/users/account_support.h"

namespace kov::testing {
namespace {

namespace owner = services::owner;
using services::RefusalKind;
using Store = AccountTest;

// Both checks look at the text alone, so no database fixture is needed. The whole value has to
// match: "#fff;background:url(x)" starts with a good colour and is still refused. A colour is "#"
// with three or six hex digits. A logo is a base64 data URI of type png, jpeg, gif or webp, with a
// lower-case prefix, some content, and "=" only at the end; svg is refused.
TEST(BrandingValues, ColoursAndLogosAreAcceptedOnlyInTheirForms) {
  struct Case {
    const char* text;
    bool colour;
    bool logo;
  } cases[] = {
      {"#abc", true, false},
      {"#A1B2C3", true, false},
      {"#12345", false, false},
      {"#1234567", false, false},
      {"123456", false, false},
      {"#ggg", false, false},
      {"red", false, false},
      {"#fff;background:url(x)", false, false},
      {"", false, false},
      {"data:image/png;base64,iVBORw0KGgo=", false, true},
      {"data:image/jpeg;base64,/9j/4AAQ", false, true},
      {"data:image/gif;base64,R0lGODlh", false, true},
      {"data:image/webp;base64,UklGRg==", false, true},
      {"data:image/svg+xml;base64,PHN2Zz4=", false, false},
      {"data:image/png,iVBORw0KGgo=", false, false},
      {"data:image/png;base64,", false, false},
      {"data:image/png;base64,iVBO\"><script>", false, false},
      {"data:image/png;base64,iVB=RW0K", false, false},
      {"javascript:alert(1)", false, false},
      {"DATA:image/png;base64,iVBORw0KGgo=", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(owner::is_colour(c.text), c.colour);
    EXPECT_EQ(owner::is_logo_data(c.text), c.logo);
  }
}

// A bad colour does not stop the save. The rest of the form is written, the stored colour stays,
// and refused_branding tells the caller that something was left out.
TEST_F(Store, TheFormSavesWhatIsValidAndSaysWhenBrandingWasLeftOut) {
  auto settings = std::make_shared<models::Settings>();
  settings->store_uuid = kStore;
  settings->primary_color = "#111111";
  settings->business_address = "1 Old Road";
  session().add(settings);
  session().commit();

  owner::StoreForm form;
  // The blanks around the name show that its two copies are treated differently: the store's name
  // is trimmed, while business_name in the settings keeps the text as typed.
  form.store_name = "  New Name ";
  form.primary_color = "red";
  form.secondary_color = "#abc";
  auto done = owner::update_store(session(), *owner_, form, true);
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(done->refused_branding);
  // Both rows are refreshed before the checks, since the objects in this session may predate the
  // save.
  auto store = session().get<models::Store>(std::string(kStore));
  session().refresh(*store);
  session().refresh(*settings);
  EXPECT_EQ(store->name, "New Name");
  EXPECT_EQ(settings->business_name, "  New Name ");
  EXPECT_EQ(settings->primary_color, "#111111");
  EXPECT_EQ(settings->secondary_color, "#abc");
  // The form left the address unset, and an unset field keeps what is stored instead of clearing
  // it.
  EXPECT_EQ(settings->business_address, "1 Old Road");
  EXPECT_EQ(log_lines(),
            std::vector<std::string>{"Owner 'boss' updated store information and branding settings"});

  // A name of blanks only is empty once trimmed, so it is refused. The log still holds the single
  // line of the first save.
  form.store_name = "   ";
  EXPECT_EQ(owner::update_store(session(), *owner_, form, true).refusal().message, "Store name is required.");
  EXPECT_EQ(log_lines().size(), 1u);
}

TEST_F(Store, ADeviceOfTheStoreLeavesItButNeverThisTill) {
  const auto device = [&](const std::string& uuid, const std::string& store) {
    auto d = std::make_shared<models::DeviceRegistry>();
    d->uuid = uuid;
    d->store_uuid = store;
    d->device_name = "Till " + uuid;
    d->stable_identifier = uuid;
    session().add(d);
    session().commit();
  };
  add_tenant_rows("other-store", "other-branch");
  device("back", kStore);
  device("far", "other-store");
  // The last argument is the device the request comes from. One of another store is reported as
  // not found, and naming the same device twice, as in the next call, is a removal of the current
  // till.
  EXPECT_EQ(owner::remove_device(session(), *owner_, "far", kDevice).refusal().message, "Device not found.");
  EXPECT_EQ(owner::remove_device(session(), *owner_, "back", "back").refusal().message,
            "Cannot remove the current device.");
  auto done = owner::remove_device(session(), *owner_, "back", kDevice);
  ASSERT_TRUE(done.ok());
  // Looked up through all_query because the removed device is marked deleted, and by uuid because
  // it no longer has a store to search by.
  auto removed =
      models::all_query<models::DeviceRegistry>(session()).filter_by("uuid", orm::Value("back")).first();
  EXPECT_TRUE(removed->deleted.value_or(false));
  EXPECT_FALSE(removed->store_uuid.has_value());
  EXPECT_EQ(log_lines(), std::vector<std::string>{"Owner 'boss' removed device 'Till back' from store"});
}

TEST_F(Store, TheLogPageHoldsFiftyNewestMatchingLines) {
  // Numbers 0 to 54 with every fifth a sale line: 0, 5, up to 50, which makes 11 sale lines and 44
  // others.
  for (int i = 0; i < 55; ++i) {
    auto line = std::make_shared<models::Log>();
    line->message = (i % 5 == 0 ? "sale_" : "other ") + std::to_string(i);
    session().add(line);
  }
  session().commit();
  // The total counts all matches and not just the page: 55 lines give a first page of 50 and a
  // second of 5.
  EXPECT_EQ(owner::log_page(session(), "", 1).total, 55);
  EXPECT_EQ(owner::log_page(session(), "", 1).items.size(), 50u);
  EXPECT_EQ(owner::log_page(session(), "", 2).items.size(), 5u);
  // LIKE keeps its wildcards: "_" matches any one character.
  EXPECT_EQ(owner::log_page(session(), "sale_", 1).total, 11);
  // "_" matches the blank of "other 1", "other 11", ... ("other 15" is a sale line).
  EXPECT_EQ(owner::log_page(session(), "other_1", 1).total, 9);
}

TEST_F(Store, ADeletedProductOfTheStoreComesBackOnce) {
  const owner::ProductScope scope{kStore, std::string(kStore)};
  auto local = add_product("LOCAL");
  local->deleted = true;
  session().commit();
  ASSERT_EQ(owner::deleted_products(session(), scope).size(), 1u);
  ASSERT_TRUE(owner::restore_product(session(), scope, local->uuid).ok());
  // The product is live again after the first call, so a second restore no longer finds a deleted
  // one and reports not_found.
  EXPECT_EQ(owner::restore_product(session(), scope, local->uuid).refusal().kind, RefusalKind::not_found);
  EXPECT_TRUE(owner::deleted_products(session(), scope).empty());
}

TEST_F(Store, AProductGoesForGoodOnlyWhenTheCloudCannotBringItBack) {
  const owner::ProductScope scope{kStore, std::string(kStore)};
  // Removal is allowed when the cloud has no copy or has accepted the deletion. A lone queued
  // INSERT was not sent yet and can be dropped with the product. A live synced product, a queued
  // DELETE, or an INSERT followed by an UPDATE all refuse it.
  struct Case {
    const char* name;
    bool deleted;
    bool synced;                      // a push was accepted since the last change
    std::vector<std::string> queued;  // outbox rows of the product
    bool removed;
  } cases[] = {
      {"never pushed, live", false, false, {}, true},
      {"never pushed, creation queued", false, false, {"INSERT"}, true},
      {"never pushed, deleted", true, false, {}, true},
      {"tombstone accepted by the cloud", true, true, {}, true},
      {"live in the cloud", false, true, {}, false},
      {"deletion still queued", true, false, {"DELETE"}, false},
      {"created and changed, both queued", false, false, {"INSERT", "UPDATE"}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto product = add_product("P" + std::to_string(++n));
    session().commit();
    const std::string uuid = product->uuid;
    // The CASE has no ELSE, so last_synced becomes NULL for an unsynced product and equals
    // last_updated for a synced one.
    session().execute(
        "UPDATE product SET deleted = :d, last_synced = CASE WHEN :s THEN last_updated END WHERE uuid = :u",
        {{"d", c.deleted}, {"s", c.synced}, {"u", uuid}});
    // Clears whatever the setup queued for this product, so the outbox holds exactly the rows the
    // case names.
    session().execute("DELETE FROM operation_log WHERE record_uuid = :u", {{"u", uuid}});
    for (const std::string& op : c.queued) {
      auto row = std::make_shared<models::OperationLog>();
      row->table_name = "product";
      row->record_uuid = uuid;
      row->operation = op;
      row->status = "PENDING";
      session().add(row);
    }
    session().commit();
    // The flags were set by plain SQL behind the object's back, so it has to be reread before the
    // operation runs in the same session.
    session().refresh(*product);
    auto done = owner::hard_delete_product(session(), scope, uuid);
    EXPECT_EQ(done.ok(), c.removed);
    // all_query counts rows marked deleted as well, so 0 means the row is really gone and not just
    // hidden.
    EXPECT_EQ(models::all_query<models::Product>(session()).filter_by("uuid", orm::Value(uuid)).count(),
              c.removed ? 0 : 1);
    const auto outbox =
        session().execute("SELECT 1 FROM operation_log WHERE record_uuid = :u", {{"u", uuid}});
    // A removal takes the queued rows along; a leftover INSERT would still speak for a product
    // that no longer exists. A refusal leaves the queue as it was.
    EXPECT_EQ(outbox.size(), c.removed ? 0u : c.queued.size());
    if (c.removed) {
      EXPECT_EQ(owner::hard_delete_product(session(), scope, uuid).refusal().message, "Product not found");
    } else {
      EXPECT_EQ(done.refusal().kind, RefusalKind::conflict);
      EXPECT_EQ(done.refusal().message,
                "Delete the product and let the till sync before removing it permanently.");
    }
  }
  // The store check applies here too: the product exists but lies outside the scope, so the answer
  // is not_found and not the conflict about syncing.
  add_tenant_rows("other-store", "other-branch");
  auto far = add_product("FAR");
  far->store_uuid = "other-store";
  session().commit();
  EXPECT_EQ(owner::hard_delete_product(session(), scope, far->uuid).refusal().kind, RefusalKind::not_found);
}

}  // namespace
}  // namespace kov::testing
