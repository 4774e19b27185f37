// The customer records: the list and its JSON form, the add and edit pages, the till's quick add and
// deletion.
#include "services/customers/records.h"

#include <cmath>
#include <cstdlib>

#include "models/sync_record.h"
#include "platform/text/text.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "routes/common/shown_text.h"
#include "routes/customer/handlers.h"
#include "routes/customer/request.h"

namespace kov::routes::customer {
namespace {

using namespace request;
namespace customers = services::customers;

// The limit is the form's one number: letters, not-a-number and infinite values are all refused so.
constexpr const char* LIMIT_NOT_A_NUMBER = "Credit limit must be a number.";

Json customer_json(const models::Customer& c) { return models::to_dict(c); }

// ---- Form of the add and edit pages ------------------------------------------------------------------

struct CustomerForm {
  customers::CustomerFields fields;
  bool valid_limit = true;      // false: the posted limit is no number
  Json typed = Json::object();  // what the user typed, to show again
};

// Serves the add and edit pages alike. fields holds the values for the service and typed the
// posted text, so a refused form can be shown again as it was filled in.
CustomerForm read_form(Request& req) {
  const web::MultiDict& form = req.form();
  CustomerForm f;
  f.fields.name = form.get("name");
  f.fields.email = form.get("email");
  // An email box left blank is posted as empty text; it becomes none, so the service sees no email
  // rather than an empty one.
  if (f.fields.email && f.fields.email->empty()) f.fields.email.reset();
  f.fields.phone = form.get("phone");
  // A browser posts a ticked checkbox and leaves an unticked one out, so a missing key means
  // credit is not allowed.
  f.fields.allow_credit = form.get("allow_credit", "") == "on";
  const std::string limit = form.get("credit_limit", "");
  // A blank or missing limit counts as 0.0, "2500" gives 2500.0, and "abc" gives none, which makes
  // valid_limit false.
  const auto parsed = limit.empty() ? std::optional<double>(0.0) : finite_number(limit);
  f.valid_limit = parsed.has_value();
  f.fields.credit_limit = parsed.value_or(0.0);
  for (const char* key : {"name", "email", "phone", "credit_limit"}) f.typed[key] = form.get(key, "");
  f.typed["allow_credit"] = f.fields.allow_credit;
  return f;
}

// The page is rendered in this same answer and not after a redirect, because the typed values live
// only in this request.
Response form_refused(Request& req, const std::string& template_name, Json values) {
  web::flash(req, LIMIT_NOT_A_NUMBER, "error");
  Response r = web::render(template_name, std::move(values));
  r.status = 400;
  return r;
}

}  // namespace

Response customer_not_found_page(Request& req) {
  web::flash(req, CUSTOMER_NOT_FOUND, "danger");
  return web::redirect(req.app().url_for("customer.list_customers"));
}

Response list_customers(Request& req) {
  Json rows = Json::array();
  // list refers to the array inside rows, so rows may be moved away only once the last customer
  // has been added.
  Json::array_t& list = rows.get_ref<Json::array_t&>();
  const auto text_or_null = [](const std::optional<std::string>& t) { return t ? Json(*t) : Json(); };
  customers::each_customer_with_balance(db(req), store_uuid_of(req), [&](const customers::ListedCustomer& listed) {
    const customers::CustomerRow& c = listed.customer;
    // Each row's members are placed straight into its object: a hundred thousand rows built from
    // lists of pairs would each make a list of every pair first.
    Json& row = list.emplace_back(Json::value_t::object);
    // row and o are used up before the next customer is added, since growing the array can move
    // its elements and leave such references dangling.
    Json::object_t& o = row.get_ref<Json::object_t&>();
    o.emplace("uuid", c.uuid);
    o.emplace("name", text_or_null(c.name));
    o.emplace("email", text_or_null(c.email));
    o.emplace("phone", text_or_null(c.phone));
    o.emplace("rfm_segment", text_or_null(c.rfm_segment));
    // The balance comes with the listed entry, not from the customer's row. Missing totals and
    // counts are shown as 0, while missing texts stay null.
    o.emplace("overall_balance", listed.overall_balance);
    o.emplace("total_spent", c.total_spent.value_or(0.0));
    o.emplace("purchase_count", c.purchase_count.value_or(0));
    o.emplace("allow_credit", c.allow_credit);
    o.emplace("credit_limit", c.credit_limit);
    o.emplace("current_credit_balance", c.current_credit_balance);
  });
  auto user = user_of(req);
  const bool manager = user && (user->has_role(models::Role::owner) || user->has_role(models::Role::admin));
  return web::render("customer/customers.html", {{"customers", std::move(rows)}, {"can_manage", manager}});
}

Response add_customer(Request& req) {
  if (req.method() == "GET") return web::render("customer/add_customer.html");
  const CustomerForm f = read_form(req);
  // Tested before the service is called; otherwise "abc" would be passed on as a limit of 0.0.
  if (!f.valid_limit) return form_refused(req, "customer/add_customer.html", {{"form", f.typed}});
  const auto added = customers::add_customer(db(req), f.fields);
  if (!added) {
    web::flash(req, added.refusal().message, "error");
    return web::render("customer/add_customer.html", {{"form", f.typed}});
  }
  web::flash(req, "Customer added successfully!", "success");
  return web::redirect(req.app().url_for("customer.list_customers"));
}

Response edit_customer(Request& req) {
  auto c = find_customer(req);
  if (!c) return customer_not_found_page(req);
  if (req.method() == "GET")
    return web::render("customer/edit_customer.html", {{"customer", customer_json(*c)}});
  const CustomerForm f = read_form(req);
  if (!f.valid_limit) {
    Json shown = customer_json(*c);
    // Typed values overwrite the stored ones under the same keys and the rest stays: with 5000
    // stored as the limit and "abc" typed, the page shows "abc".
    shown.update(f.typed);
    return form_refused(req, "customer/edit_customer.html", {{"customer", shown}});
  }
  const auto edited = customers::edit_customer(db(req), c->uuid, store_uuid_of(req), f.fields);
  if (!edited) {
    // The customer was found above but can be gone by the time the service looks, so this case is
    // answered here too.
    if (edited.refusal().kind == services::RefusalKind::not_found) return customer_not_found_page(req);
    web::flash(req, edited.refusal().message, "error");
    // Looked up again so the page shows the stored customer after the refusal; if that finds
    // nothing, the record loaded at the start is shown.
    auto stored = find_customer(req);
    return web::render("customer/edit_customer.html", {{"customer", customer_json(stored ? *stored : *c)}});
  }
  web::flash(req, "Customer updated successfully!", "success");
  return web::redirect(req.app().url_for("customer.list_customers"));
}

// The uuid goes to the service without a lookup here, so an unknown customer comes back as a
// not_found refusal. Refusals and exceptions return early, which is why the success answer can
// stand after the try block.
Response delete_customer(Request& req) {
  const std::string uuid = customer_uuid_of(req);
  try {
    const auto deleted = customers::delete_customer(db(req), uuid, store_uuid_of(req));
    if (!deleted) {
      const auto& refusal = deleted.refusal();
      if (refusal.kind == services::RefusalKind::not_found)
        return web::jsonify(customer_not_found_json(), 404);
      return web::jsonify({{"error", refusal.message}},
                          refusal.kind == services::RefusalKind::failed ? 500 : 400);
    }
  } catch (const std::exception& e) {
    app_log()->error("Error deleting customer {}: {}", uuid, e.what());
    return web::jsonify(
        {{"error", "An unexpected error occurred: " +
                       common::shown_text(e, "the customer could not be deleted; nothing was changed.")}},
        500);
  }
  return web::jsonify({{"message", "Customer deleted successfully."}});
}

Response ajax_list_customers(Request& req) {
  // Written row by row as the customers are read, in the text `web::jsonify` gives the whole answer:
  // the list of a grown shop then costs its text, not a tree of every customer's values as well.
  const orm::Table& table = models::Customer::orm_table();
  std::string body = "{\"customers\":[";
  // A comma goes before each row but the first, so no customers give [] and two give [a,b] with
  // none trailing.
  bool first = true;
  customers::each_active_customer_columns(db(req), store_uuid_of(req), [&](const std::vector<orm::Value>& values) {
    if (!first) body += ',';
    first = false;
    // dump writes compactly and keeps non-ASCII letters as they are. The replace handler swaps
    // invalid UTF-8 bytes for the replacement character; the default handler would throw and lose
    // the whole list over one bad name.
    body += Json(models::row_dict(table, values)).dump(-1, ' ', false, Json::error_handler_t::replace);
  });
  body += "],\"success\":true}\n";
  return Response(200, std::move(body), "application/json");
}

Response ajax_add_customer(Request& req) {
  const web::MultiDict& form = req.form();
  customers::CustomerFields fields;
  fields.name = form.get("name");
  fields.email = form.get("email");
  if (fields.email && fields.email->empty()) fields.email.reset();
  fields.phone = form.get("phone");
  fields.allow_credit = form.get("allow_credit", "") == "on";
  const std::string limit_text = form.get("credit_limit", "");
  // With no limit posted, credit_limit keeps the default that CustomerFields gives it.
  if (!limit_text.empty()) {
    // Text that is no number counts as no limit, but a number that is not finite is refused.
    char* end = nullptr;
    const std::string trimmed(text::trim(limit_text));
    const double raw = std::strtod(trimmed.c_str(), &end);
    // strtod stops at the first character it cannot use, so *end is the terminator only when the
    // whole text was a number. "inf" and "1e999" read whole as infinite and are refused; "12abc"
    // stops at the a and goes on, to count as 0.0 below.
    if (!trimmed.empty() && end && *end == '\0' && !std::isfinite(raw))
      return web::jsonify({{"success", false}, {"message", LIMIT_NOT_A_NUMBER}}, 400);
    fields.credit_limit = finite_number(limit_text).value_or(0.0);
  }
  try {
    const auto added = customers::quick_add_customer(db(req), fields);
    if (!added) return web::jsonify({{"success", false}, {"message", added.refusal().message}}, 400);
    const auto& c = added.value();
    return web::jsonify({{"success", true},
                         {"message", "Customer added successfully."},
                         {"customer",
                          {{"uuid", c->uuid},
                           {"name", *c->name},
                           {"email", c->email ? Json(*c->email) : Json()},
                           {"phone", *c->phone},
                           {"allow_credit", c->allow_credit},
                           {"credit_limit", c->credit_limit},
                           {"current_credit_balance", c->current_credit_balance}}}});
  } catch (const std::exception& e) {
    app_log()->error("Error adding customer: {}", e.what());
    return web::jsonify(
        {{"success", false},
         {"message", "Error: " + common::shown_text(e, "the customer could not be added; nothing was changed.")}},
        500);
  }
}

}  // namespace kov::routes::customer
