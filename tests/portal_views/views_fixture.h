// A signed-in owner with a store of two branches in the cloud stand-in, and the service-role writes
// that fill it, for the tests of the portal's data views.
#pragma once

#include <string>

#include "../portal/portal_fixture.h"

namespace kov::portal_testing {

// Base for tests that need data behind the portal. SetUp() leaves a signed-in client and two
// branches, o.branch and market; rows are then written with put() or its wrappers and read back
// through page().
class ViewsSite : public PortalSite {
 protected:
  void SetUp() override {
    // The owner comes first because the branch needs the store and the sign-in needs the name.
    o = owner();
    market = branch(o.store, "Market");
    // A sign-in that works answers with a redirect. If it fails here, the test body does not run.
    ASSERT_EQ(sign_in(o.username).status, 302);
  }

  // Tenant rows of the owner's store, written with the service role in one request.
  void put(const std::string& table, Json rows) {
    // rows is a copy, so filling it in does not touch the caller's array.
    for (Json& row : rows) {
      Json base = {{"created_at", "2024-01-01T00:00:00+00:00"},
                   {"last_updated", cloud::iso_from_now(std::chrono::seconds(0))},
                   {"vector_clock", Json::object()},
                   {"store_uuid", o.store},
                   {"deleted", false}};
      if (!row.contains("uuid")) base["uuid"] = cloud::new_uuid();
      // The row's own fields replace the defaults, so a test can set deleted, uuid or created_at
      // itself.
      base.update(row);
      row = base;
    }
    cloud::Reply r = cloud::Caller::service().post(table, rows);
    // A failed ASSERT only leaves put(); the calling test goes on with the row missing.
    ASSERT_EQ(r.status, 201) << r.body;
  }
  void sale(const std::string& uuid, const std::string& date, double total, const std::string& branch,
            const std::string& mode = "cash", bool deleted = false) {
    put("sale", Json::array({{{"uuid", uuid},
                              {"sale_date", date},
                              {"total", total},
                              {"branch_uuid", branch},
                              {"payment_mode", mode},
                              {"user_uuid", o.user},
                              {"deleted", deleted}}}));
  }
  // Nothing is worked out here: line must already be qty times price less discount where a test
  // needs that to hold. The branch is given separately because it may differ from the sale's.
  void item(const std::string& sale, const std::string& product, double qty, double price, double cost,
            double line, double discount, const std::string& branch, bool deleted = false) {
    put("sale_item", Json::array({{{"sale_uuid", sale},
                                   {"product_uuid", product},
                                   {"quantity", qty},
                                   {"unit_price", price},
                                   {"unit_cost_price", cost},
                                   {"line_total", line},
                                   {"discount", discount},
                                   {"branch_uuid", branch},
                                   {"deleted", deleted}}}));
  }
  // min_level is Json so that null can stand for no level.
  void product(const std::string& uuid, const std::string& name, double stock, double cost, double price,
               Json min_level, bool deleted = false) {
    put("product", Json::array({{{"uuid", uuid},
                                 {"name", name},
                                 {"sku", uuid.substr(0, 12)},
                                 {"stock", stock},
                                 {"cost_price", cost},
                                 {"selling_price", price},
                                 {"min_stock_level", min_level},
                                 {"deleted", deleted}}}));
  }

  // Gives the values passed to the template, not the HTML. On any other status the test is marked
  // as failed and an empty object comes back.
  Json page(const std::string& url) {
    web::TestResponse r = client().get(url);
    EXPECT_EQ(r.status, 200) << url << "\n" << r.body.substr(0, 2000);
    if (r.status != 200) return Json::object();
    return r.last_template().values;
  }
  // The pointer leads into entries, which must outlive it; null means the branch has no entry.
  static const Json* entry(const Json& entries, const std::string& branch) {
    for (const Json& e : entries)
      if (e["branch"]["uuid"] == branch) return &e;
    return nullptr;
  }

  Owner o;
  std::string market;
};

}  // namespace kov::portal_testing
