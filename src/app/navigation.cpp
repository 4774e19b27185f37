/*
 * Turns one fixed table of links into the menu data that templates receive. nav_links filters the
 * table by role and by the routes the application has, resolving URLs as it goes; nav_menu then
 * folds that flat list into groups. install_navigation registers a context processor that runs the
 * two in that order for a signed-in user and adds the store and branch names and the account link.
 * Both steps keep the table's order, so moving a row moves its link or group on the page.
 */
#include "app/navigation.h"

#include <map>
#include <string_view>

#include "decorators/signed_in_user.h"
#include "models/tenancy.h"
#include "platform/web/routing.h"

namespace kov::app {

// The fields are positional: endpoint, label, icon, managers_only, group, page, query. A row
// without a group stands alone in the menu, and one without a page uses its endpoint instead.
// Receivables and Debts share an endpoint, so their page and query are what tell them apart.
const std::vector<NavLink>& nav_entries() {
  static const std::vector<NavLink> entries = {
      {"pos.pos_page", "Till", "cart3", false},
      {"sales.list_sales", "Sales", "receipt", false},
      {"customer.list_customers", "Customers", "people", false},
      {"dashboard.dashboard", "Dashboard", "speedometer2", false},
      {"inventory.list_products", "Products", "box-seam", true, "Stock"},
      {"inventory.view_all_stock_movements", "Movements", "arrow-left-right", true, "Stock"},
      {"inventory.stock_report", "Stock report", "clipboard-data", true, "Stock"},
      {"inventory.manage_categories", "Catalogue", "tags", true, "Stock"},
      {"inventory.manage_suppliers", "Suppliers", "person-vcard", true, "Stock"},
      {"inventory.list_purchases", "Purchases", "truck", true, "Stock", "purchases"},
      {"finance.dashboard", "Overview", "speedometer", true, "Finance", "dashboard"},
      {"finance.cash_drawers", "Cash drawers", "inboxes", true, "Finance", "cash_drawers"},
      {"finance.manage_financial_instruments", "Receivables", "box-arrow-in-down-left", true, "Finance",
       "receivables", {"type", "Receivable"}},
      {"finance.manage_financial_instruments", "Debts", "box-arrow-up-right", true, "Finance", "debts",
       {"type", "Debt"}},
      {"finance.manage_expenses", "Expenses", "wallet2", true, "Finance", "expenses"},
      {"finance.manage_expense_categories", "Expense categories", "bookmarks", true, "Finance"},
      {"finance.manage_assets", "Fixed assets", "building-gear", true, "Finance", "assets"},
      {"finance.manage_owners_equity", "Owners' equity", "pie-chart", true, "Finance"},
      {"finance.profit_loss_report", "Profit and loss", "graph-up", true, "Finance", "profit_loss"},
      {"finance.balance_sheet_report", "Balance sheet", "journal-text", true, "Finance", "balance_sheet"},
      {"finance.shrinkage_analysis_report", "Shrinkage", "graph-down", true, "Finance", "shrinkage_analysis"},
      {"user.manage_users", "Users", "person-gear", true, "Manage"},
      {"sync.dashboard", "Sync", "arrow-repeat", true, "Manage"},
      {"owner.dashboard", "Maintenance", "tools", true, "Manage"},
      {"portal.index", "Owner portal", "building", true, "Manage"},
  };
  return entries;
}

// A role that is neither owner nor admin gets just the rows whose managers_only is false: Till,
// Sales, Customers and Dashboard.
web::Json nav_links(const web::App& app, const std::string& role) {
  web::Json links = web::Json::array();
  const auto named = models::state_named<models::Role>(role);
  const bool manager = named == models::Role::owner || named == models::Role::admin;
  for (const NavLink& entry : nav_entries()) {
    if (entry.managers_only && !manager) continue;
    // The owner's pages admit the owner alone; an admin would only be turned away.
    if (std::string_view(entry.endpoint) == "owner.dashboard" && named != models::Role::owner) continue;
    // The try sits inside the loop so that a missing route costs its own link and the rest still
    // follow. url_for throws while the object is being built, before push_back runs, so no
    // half-filled link is left behind.
    try {
      web::Json query = web::Json::object();
      // For Receivables this gives {"type": "Receivable"}; a row without a query passes an empty
      // object.
      if (entry.query[0]) query[entry.query[0]] = entry.query[1];
      links.push_back({{"endpoint", entry.endpoint},
                       {"label", entry.label},
                       {"icon", entry.icon},
                       {"url", app.url_for(entry.endpoint, query)},
                       {"group", entry.group ? web::Json(entry.group) : web::Json(nullptr)},
                       {"page", entry.page ? entry.page : entry.endpoint}});
    } catch (const web::BuildError&) {
      // A page whose blueprint is not built yet is left out of the menu.
    }
  }
  return links;
}

// A group takes the place of its first link, and later links of that group join it there even if
// others stand between them.
web::Json nav_menu(const web::Json& links) {
  static const std::map<std::string, std::string> group_icons = {
      {"Stock", "box-seam"}, {"Finance", "cash-coin"}, {"Manage", "gear"}};
  web::Json menu = web::Json::array();
  // Holds positions in menu rather than references, which a later push_back could leave dangling.
  std::map<std::string, std::size_t> group_at;
  for (const web::Json& link : links) {
    // A null group, as nav_links writes for a row without one, counts as no group.
    if (!link.contains("group") || !link["group"].is_string()) {
      menu.push_back(link);
      continue;
    }
    const std::string group = link["group"];
    // menu.size() is read before the push below, so it is the index the new group will get. With
    // four ungrouped links ahead, Stock gets 4, Finance 5 and Manage 6; a second Stock link finds
    // 4 again and fresh is false.
    auto [at, fresh] = group_at.try_emplace(group, menu.size());
    if (fresh) {
      const auto icon = group_icons.find(group);
      // The boolean true marks a folded group. A plain link carries a string or null there, which
      // is how the last loop tells the two apart.
      menu.push_back({{"label", group},
                      {"icon", icon == group_icons.end() ? "list" : icon->second},
                      {"group", true},
                      {"links", web::Json::array()},
                      {"endpoints", web::Json::array()}});
    }
    menu[at->second]["links"].push_back(link);
    menu[at->second]["endpoints"].push_back(link["endpoint"]);
    // Purchases adds both "inventory.list_purchases" and "purchases"; a link whose page fell back
    // to its endpoint adds the same text twice.
    if (link.contains("page")) menu[at->second]["endpoints"].push_back(link["page"]);
  }
  // A group the role sees one link of is that link.
  for (web::Json& entry : menu)
    if (entry.value("group", web::Json()).is_boolean() && entry["links"].size() == 1)
      entry = entry["links"][0];
  return menu;
}

void install_navigation(web::App& app) {
  app.context_processor([](web::Request& req) {
    // These defaults keep the four names defined for templates on the early return too, and
    // wherever a lookup below finds nothing.
    web::Json values = {{"nav_links", web::Json::array()},
                        {"nav_menu", web::Json::array()},
                        {"nav_tenant", {{"store", nullptr}, {"branch", nullptr}}},
                        {"nav_profile", nullptr}};
    auto user = decorators::current_user_record(req);
    // Must precede the uses of user and the request_session call below.
    if (!user || !req.app().extension<orm::Database>(decorators::kDatabaseExtension)) return values;
    values["nav_links"] = nav_links(req.app(), user->role.value_or(""));
    values["nav_menu"] = nav_menu(values["nav_links"]);
    // Every signed-in user's own account page, behind their name on the bar.
    try {
      values["nav_profile"] = req.app().url_for("user.profile");
    } catch (const web::BuildError&) {
      // Without the user pages the name stays plain text.
    }
    orm::Session& session = decorators::request_session(req);
    // The till's setting comes first; the signed-in user's own store is the default passed with
    // it. The branch works the same way.
    const std::string store_uuid =
        req.app().settings().get_string("STORE_UUID", user->store_uuid.value_or(""));
    const std::string branch_uuid =
        req.app().settings().get_string("BRANCH_UUID", user->branch_uuid.value_or(""));
    // With no store known the lookup is skipped and the name stays null, as it does when the
    // record is missing or has no name.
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
