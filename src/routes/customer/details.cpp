// One customer's details (sales with their lines and receivable, instruments, financial summary) and
// the financial summary alone.
#include <unordered_map>

#include "decorators/decorators.h"
#include "decorators/signed_in_user.h"
#include "models/catalogue.h"
#include "models/finance.h"
#include "models/rule_text.h"
#include "models/stock_sales.h"
#include "models/sync_record.h"
#include "platform/web/app.h"
#include "routes/customer/handlers.h"
#include "routes/customer/request.h"
#include "services/customers/records.h"

namespace kov::routes::customer {
namespace {

using namespace request;

Json optional_number(const std::optional<double>& v) { return v ? Json(*v) : Json(); }

// `view_url`: the sale's own link where the signed-in user may open it (the sales rule), else null.
Json sale_entry(orm::Session& session, models::Sale& sale,
                const std::unordered_map<std::string, std::optional<std::string>>& names,
                const Json& view_url) {
  Json items = Json::array();
  for (const auto& item : sale.sale_items.items()) {
    if (item->deleted.value_or(false)) continue;
    Json entry = models::to_dict(*item);
    if (!entry.contains("product_name")) {
      if (const auto name = names.find(item->product_uuid); name != names.end())
        entry["product_name"] = name->second ? Json(*name->second) : Json();
    }
    items.push_back(std::move(entry));
  }
  auto receivable = sale.related_instrument(session);
  return {
      {"uuid", sale.uuid},
      {"sale_date",
       sale.sale_date ? Json(models::rules::utc_text(*sale.sale_date, "%Y-%m-%d %H:%M:%S")) : Json()},
      {"total", optional_number(sale.total)},
      {"amount_paid", optional_number(sale.amount_paid)},
      {"balance", optional_number(sale.balance)},
      {"payment_mode", sale.payment_mode ? Json(*sale.payment_mode) : Json()},
      {"has_financial_instrument", receivable != nullptr},
      {"financial_instrument_status", receivable && receivable->status ? Json(*receivable->status) : Json()},
      {"view_url", view_url},
      {"sale_items", std::move(items)}};
}

}  // namespace

Response get_customer_details(Request& req) {
  auto c = find_customer(req);
  if (!c) return web::jsonify(customer_not_found_json(), 404);
  orm::Session& session = db(req);
  // The page only reads, and holds every sale, line and instrument of the customer it reads: once what
  // the request changed before is written, each later read need not look through all of them again for
  // changes to write first (a customer of thousands of sales would take seconds).
  session.flush();
  const auto reading = session.no_autoflush();
  const auto found = services::customers::customer_details(session, c->uuid);
  const auto& summary = found.summary;
  const auto& history = found.history;
  const auto& names = found.product_names;
  Json sales = Json::array();
  const auto user = decorators::current_user_record(req);
  for (const auto& sale : history.sales) {
    const Json view_url = user && decorators::may_open_sale(*user, *sale)
                              ? Json(req.app().url_for("sales.get_sale_edit_redirect", {{"sale_uuid", sale->uuid}}))
                              : Json();
    sales.push_back(sale_entry(session, *sale, names, view_url));
  }
  Json instruments = Json::array();
  for (const auto& fi : history.instruments) instruments.push_back(Json(models::to_dict(*fi)));
  const Json summary_json = summary ? Json(*summary) : Json::object();
  Json details = {{"uuid", c->uuid},
                  {"name", c->name ? Json(*c->name) : Json()},
                  {"email", c->email ? Json(*c->email) : Json()},
                  {"phone", c->phone ? Json(*c->phone) : Json()},
                  {"financial_summary", summary_json},
                  {"financial_instruments", std::move(instruments)},
                  {"total_purchase_amount", summary_json.value("total_spent", Json(0.0))},
                  {"overall_balance", summary_json.value("net_balance", Json(0.0))}};
  // The sales go under both names, written once and set in twice: a copy of them, and writing them twice,
  // cost as much as building them. The two keys sit side by side (keys are written in sorted order) and
  // are the last such pair of the text: a string's quotes are escaped, and the keys after them are plain.
  details["sales"] = nullptr;
  details["sales_data"] = nullptr;
  web::Response out = web::jsonify(details);
  std::string sales_text = web::jsonify(sales).body;
  sales_text.pop_back();  // the answer's closing newline
  const std::string slots = "\"sales\":null,\"sales_data\":null";
  out.body.replace(out.body.rfind(slots), slots.size(),
                   "\"sales\":" + sales_text + ",\"sales_data\":" + sales_text);
  return out;
}

Response customer_profile(Request& req) { return get_customer_details(req); }

Response get_customer_financial_summary(Request& req) {
  auto c = find_customer(req);
  if (!c) return web::jsonify(customer_not_found_json(), 404);
  const auto summary = models::FinancialManager::get_customer_financial_summary(db(req), c->uuid);
  if (!summary) return web::jsonify(customer_not_found_json(), 404);
  return web::jsonify(Json(*summary));
}

}  // namespace kov::routes::customer
