#include "app/navigation.h"

#include "decorators/signed_in_user.h"
#include "models/tenancy.h"
#include "platform/web/routing.h"

namespace kov::app {

const std::vector<NavLink>& nav_entries() {
  static const std::vector<NavLink> entries = {
      {"pos.pos_page", "Till", "cart3", false},
      {"sales.list_sales", "Sales", "receipt", false},
      {"customer.list_customers", "Customers", "people", false},
      {"dashboard.dashboard", "Dashboard", "speedometer2", true},
      {"inventory.list_products", "Stock", "box-seam", true},
      {"inventory.view_all_stock_movements", "Movements", "arrow-left-right", true},
      {"inventory.stock_report", "Stock report", "clipboard-data", true},
      {"inventory.manage_categories", "Catalogue", "tags", true},
      {"inventory.manage_suppliers", "Suppliers", "person-vcard", true},
      {"inventory.new_purchase", "Purchases", "truck", true},
      {"finance.dashboard", "Finance", "cash-coin", true},
      {"user.manage_users", "Users", "person-gear", true},
      {"sync.dashboard", "Sync", "arrow-repeat", true},
      {"owner.dashboard", "Maintenance", "tools", true},
      {"portal.index", "Owner portal", "building", true},
  };
  return entries;
}

web::Json nav_links(const web::App& app, const std::string& role) {
  web::Json links = web::Json::array();
  const bool manager = role == "owner" || role == "admin";
  for (const NavLink& entry : nav_entries()) {
    if (entry.managers_only && !manager) continue;
    try {
      links.push_back({{"endpoint", entry.endpoint},
                       {"label", entry.label},
                       {"icon", entry.icon},
                       {"url", app.url_for(entry.endpoint)}});
    } catch (const web::BuildError&) {
      // A page whose blueprint is not built yet is left out of the menu.
    }
  }
  return links;
}

void install_navigation(web::App& app) {
  app.context_processor([](web::Request& req) {
    web::Json values = {{"nav_links", web::Json::array()},
                        {"nav_tenant", {{"store", nullptr}, {"branch", nullptr}}}};
    auto user = decorators::current_user_record(req);
    if (!user || !req.app().extension<orm::Database>(decorators::kDatabaseExtension)) return values;
    values["nav_links"] = nav_links(req.app(), user->role.value_or(""));
    orm::Session& session = decorators::request_session(req);
    const std::string store_uuid =
        req.app().settings().get_string("STORE_UUID", user->store_uuid.value_or(""));
    const std::string branch_uuid =
        req.app().settings().get_string("BRANCH_UUID", user->branch_uuid.value_or(""));
    if (!store_uuid.empty()) {
      if (auto store = session.get<models::Store>(orm::Value(store_uuid)); store && store->name)
        values["nav_tenant"]["store"] = *store->name;
    }
    if (!branch_uuid.empty()) {
      if (auto branch = session.get<models::Branch>(orm::Value(branch_uuid)); branch && branch->name)
        values["nav_tenant"]["branch"] = *branch->name;
    }
    return values;
  });
}

}  // namespace kov::app
