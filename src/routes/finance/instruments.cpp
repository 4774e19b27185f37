// Receivables and debts: the register with its filters and partial list, entry and editing by hand,
// deletion with the protection of system-generated instruments, and the details and summary answers.
#include <functional>

#include "models/catalogue.h"
#include "models/finance.h"
#include "models/rule_text.h"
#include "models/stock_sales.h"
#include "models/sync_record.h"
#include "platform/text/text.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/http_error.h"
#include "routes/common/refusal.h"
#include "routes/finance/records_internal.h"
#include "services/finance/instruments.h"

namespace kov::routes::finance::records {

namespace {

using models::FinancialInstrument;
namespace fr = services::finance::figures;
namespace sf = services::finance;

// The kind of instrument comes from the URL, also when a form is posted, and is put in title case
// so that "debt" and "DEBT" both become "Debt". The register, the entry form and the way back all
// read it here, which keeps them on the same kind.
std::string instrument_type_of(Request& req) { return title_case(req.args().get("type", "Receivable")); }

// An unset name becomes JSON null and not an empty text, so the template can tell the two apart.
Json name_of(const std::optional<std::string>& name) { return name ? Json(*name) : Json(); }

// One listing feeds two answers: the whole page, or only the list with its totals as JSON for a
// page that is already open.
Response show_register(Request& req) {
  const std::string type = instrument_type_of(req);
  const std::string status = std::string(text::trim(req.args().get("status", "")));
  const std::string source = text::lower(text::trim(req.args().get("source", "")));
  const std::string search = std::string(text::trim(req.args().get("q", "")));
  const sf::Listing listing = sf::list_instruments(db(req), scope_of(req), type, status, source, search);

  // Either sign is enough. Both values are compared exactly, so "ajax=true" alone does not ask for
  // the partial list.
  const bool partial =
      req.args().get("ajax", "") == "1" || req.header("X-Requested-With") == "XMLHttpRequest";
  // The list is rendered only for its body, which travels inside the JSON. The totals go out as
  // text from rules::money here, whereas the full page hands the template the plain numbers.
  if (partial) {
    Response page = req.app().render(req, "finance/_instrument_list.html",
                                     {{"instruments", listing.instruments},
                                      {"instrument_type", type},
                                      {"purchase_by_instrument", listing.purchase_by_instrument}});
    return web::jsonify({{"success", true},
                         {"html", page.body},
                         {"total_amount", models::rules::money(listing.total_amount)},
                         {"total_outstanding", models::rules::money(listing.total_outstanding)},
                         {"active_count", listing.active_count}});
  }
  // Read after the partial answer has returned, so refreshing the list does not load the
  // customers. Each one carries its deleted flag for the template to act on.
  Json customers = Json::array();
  for (const auto& c : sf::store_customers(db(req), scope_of(req)))
    customers.push_back({{"uuid", c.uuid}, {"name", name_of(c.name)}, {"deleted", c.deleted}});
  // Only the kind "Debt" marks the debts entry as active; "?type=loan" becomes "Loan" and marks
  // receivables. The filters go back in their trimmed form, as they were used for the listing.
  return web::render("finance/financial_instruments.html",
                     {{"active_page", text::lower(type) == "debt" ? "debts" : "receivables"},
                      {"instruments", listing.instruments},
                      {"instrument_type", type},
                      {"customers", customers},
                      {"filters", {{"q", search}, {"status", status}, {"source", source}}},
                      {"purchase_by_instrument", listing.purchase_by_instrument},
                      {"total_amount", listing.total_amount},
                      {"total_outstanding", listing.total_outstanding},
                      {"active_count", listing.active_count}});
}

// A form sends an empty text when no choice was made; it is treated like a missing field, so the
// service sees one form of "none".
std::optional<std::string> non_empty(const std::optional<std::string>& v) {
  return v && !v->empty() ? v : std::nullopt;
}

// A refusal of the entry form, flashed on the register it came from.
void flash_refusal(Request& req, const services::Refusal& refusal) {
  // The category hangs on the message text being equal to kInvalidRate, so the service and this
  // test must go on sharing that constant.
  web::flash(req, refusal.message, refusal.message == sf::kInvalidRate ? "danger" : "error");
}

// A payment on a listed instrument: its balance falls by the amount and a note line records it.
Response record_payment(Request& req, const std::string& instrument_uuid, const std::function<Response()>& back) {
  auto user = signed_in(req);
  sf::InstrumentPayment payment;
  payment.instrument_uuid = instrument_uuid;
  // Unlike to_number, this does not throw on a missing or unreadable amount; the payment is passed
  // on as it stands and pay_instrument gives the verdict.
  payment.amount = fr::parse_decimal(form_value(req, "payment_amount").value_or(""));
  // The first of name and username that is set is used, and "System" when neither is. A name
  // stored as an empty text counts as set.
  payment.recorded_by = user ? user->name.value_or(user->username.value_or("System")) : "System";
  const auto paid = sf::pay_instrument(db(req), scope_of(req), payment);
  if (!paid) {
    flash_refusal(req, paid.refusal());
    return back();
  }
  // The dereference needs an amount to be present, so pay_instrument must refuse a payment without
  // one.
  web::flash(req, "Payment of " + models::rules::naira(*payment.amount) + " recorded.", "success");
  return back();
}

Response back_to_register(Request& req) {
  return redirect_to(req, "finance.manage_financial_instruments", {{"type", instrument_type_of(req)}});
}

// The entry form: a new instrument of the URL's kind, or the hand-kept instrument it names.
Response save_instrument(Request& req) {
  // Holds the request by reference, which is fine as long as it is called during this request and
  // not stored beyond it.
  const std::function<Response()> back = [&] { return back_to_register(req); };
  const std::string type = instrument_type_of(req);
  try {
    const std::string instrument_uuid = form_value(req, "instrument_uuid").value_or("");
    // A record that is not there is said before anything else the form sent is read.
    if (!instrument_uuid.empty() && !sf::find_live_instrument(db(req), scope_of(req), instrument_uuid)) {
      web::flash(req, sf::kInstrumentNotFound, "error");
      return back();
    }
    // The presence of the field decides, not its content: an empty payment_amount on a named
    // instrument is still taken as a payment. Without an instrument_uuid the field is ignored and
    // a new instrument is entered.
    if (!instrument_uuid.empty() && form_value(req, "payment_amount"))
      return record_payment(req, instrument_uuid, back);
    sf::InstrumentInput in;
    in.instrument_uuid = instrument_uuid;
    in.type = type;
    in.customer_uuid = non_empty(form_value(req, "customer_uuid"));
    in.lender_or_debtor_name = form_value(req, "lender_or_debtor_name");
    // Throws when the field is blank or no number. The catch below then answers, before anything
    // has been handed to the service.
    in.amount = to_number(form_value(req, "amount"), "Amount");
    const auto balance_text = form_value(req, "outstanding_balance");
    // A form without this field leaves the balance unset for the service to settle, but a field
    // sent blank is refused with "Outstanding balance is required."
    if (balance_text) in.outstanding_balance = to_number(balance_text, "Outstanding balance");
    const auto start_text = form_value(req, "start_date");
    const std::string due_text = form_value(req, "due_date").value_or("");
    // The dates are handed over as functions, so they are read only when the service asks for them
    // and its earlier checks can speak first. A bad date then throws from inside save_instrument,
    // still within this try. The texts are captured by value.
    in.start_date = [start_text] { return to_date(start_text, "Start date"); };
    // An empty due date means none and must not reach to_date, which would refuse it. A text of
    // blanks only is not empty and does get refused.
    in.due_date = [due_text]() -> std::optional<orm::Date> {
      if (due_text.empty()) return std::nullopt;
      return to_date(due_text, "Due date");
    };
    in.status = form_value(req, "status").value_or("Outstanding");
    in.notes = form_value(req, "notes").value_or("");
    // The rate stays a text here; a service refusal with kInvalidRate is the one flashed as
    // "danger".
    in.interest_rate = std::string(text::trim(form_value(req, "interest_rate").value_or("")));
    in.recorded_by_user_uuid = user_uuid(req);
    if (auto user = signed_in(req)) in.user_store = user->store_uuid;
    const auto saved = sf::save_instrument(db(req), scope_of(req), in);
    if (!saved) {
      // Worded as in the route table's own refusal of an unknown customer, so the user reads the
      // same sentence from either place.
      if (saved.refusal().message == sf::kChosenCustomerGone)
        web::flash(req, std::string("An error occurred: ") + sf::kChosenCustomerGone, "error");
      else
        flash_refusal(req, saved.refusal());
      return back();
    }
    web::flash(req,
               saved->created ? "Financial instrument created successfully."
                              : "Financial instrument updated successfully.",
               "success");
  } catch (const std::exception& e) {
    // The log gets the exception's own text, while the user gets what shown_text makes of it, with
    // a general sentence supplied as the alternative.
    models::rules::app_log()->error("Error saving financial instrument: {}", e.what());
    web::flash(req,
               "An error occurred: " +
                   common::shown_text(e, "the financial instrument could not be saved; nothing was changed."),
               "error");
  }
  return back();
}

Json error_json(const std::string& message) { return {{"error", message}}; }

Response instrument_not_found() { return web::jsonify(error_json(sf::kInstrumentNotFound), 404); }

}  // namespace

Response refuse_instrument_form(Request& req, const std::string& message) {
  web::flash(req, message, "error");
  return back_to_register(req);
}

Response manage_financial_instruments(Request& req) {
  // Any method other than POST shows the register; the route admits only GET and POST.
  return req.method() == "POST" ? save_instrument(req) : show_register(req);
}

Response delete_financial_instrument(Request& req) {
  const std::string uuid = path_arg(req, "instrument_uuid");
  const std::string role = signed_in(req) ? signed_in(req)->role.value_or("") : "";
  std::string type;
  // Read before the deletion because the redirect needs to know which register to open. If nothing
  // is found the type stays empty, and delete_instrument decides on the answer.
  if (auto instrument = find_in_scope<FinancialInstrument>(req, uuid)) type = instrument->type.value_or("");
  try {
    const auto deleted = sf::delete_instrument(db(req), scope_of(req), uuid, role);
    if (!deleted) {
      const auto& refusal = deleted.refusal();
      // A missing record gets the same 404 body as the details answer. Other refusals keep the
      // service's message and take their status from the kind of refusal.
      if (refusal.kind == services::RefusalKind::not_found) return instrument_not_found();
      return web::jsonify(error_json(refusal.message), common::http_status(refusal.kind));
    }
    web::flash(req, "Financial instrument deleted successfully.", "success");
    // Success is a flash and a redirect while failures are JSON, so the calling page has to cope
    // with both.
    return redirect_to(req, "finance.manage_financial_instruments", {{"type", type}});
  } catch (const web::HTTPException&) {
    // Passed on untouched so that an HTTP error keeps its own status; the handler below would turn
    // it into a 500.
    throw;
  } catch (const std::exception& e) {
    models::rules::app_log()->error("Error deleting financial instrument {}: {}", uuid, e.what());
    return web::jsonify(
        error_json("Failed to delete: " +
                   common::shown_text(e, "the financial instrument could not be deleted; nothing was changed.")),
        500);
  }
}

Response get_financial_instrument_details(Request& req) {
  const std::string uuid = path_arg(req, "instrument_uuid");
  auto instrument = find_in_scope<FinancialInstrument>(req, uuid);
  // find_in_scope also returns deleted rows, so the flag is tested here. An unset flag counts as
  // not deleted.
  if (!instrument || instrument->deleted.value_or(false)) return instrument_not_found();
  orm::Session& s = db(req);
  Json details = Json(models::to_dict(*instrument));
  if (instrument->related_sale_uuid && !instrument->related_sale_uuid->empty()) {
    // When the instrument names no sale, or the sale's row is gone, the "related_sale" key is left
    // out of the answer altogether and is not sent as null.
    if (auto sale = s.get<models::Sale>(orm::Value(*instrument->related_sale_uuid))) {
      // An unset amount is sent as null, which keeps it distinct from a real 0. The sale date goes
      // out in UTC without a zone mark, such as "2024-03-05T14:30:00".
      auto number = [](const std::optional<double>& v) { return v ? Json(*v) : Json(); };
      details["related_sale"] = {
          {"id", sale->uuid},
          {"sale_date",
           sale->sale_date ? Json(models::rules::utc_text(*sale->sale_date, "%Y-%m-%dT%H:%M:%S")) : Json()},
          {"total", number(sale->total)},
          {"amount_paid", number(sale->amount_paid)},
          {"balance", number(sale->balance)}};
    }
  }
  const std::string role = signed_in(req) ? signed_in(req)->role.value_or("") : "";
  // The verdict depends on the role of the person asking, so the same instrument can give
  // different answers to different users. It informs the page and changes nothing.
  const auto [can_edit, message] =
      models::FinancialManager::validate_financial_instrument_edit(s, uuid, role);
  details["can_edit"] = can_edit;
  details["edit_message"] = message;
  return web::jsonify(details);
}

Response financial_instruments_summary(Request& req) {
  orm::Session& s = db(req);
  const auto store = scope_of(req);
  // The net position is worked out from this same object, so it agrees with the two totals sent
  // beside it.
  const fr::OutstandingTotals totals = fr::outstanding_totals(s, store);
  const Json status_counts = sf::instrument_status_counts(s, store);
  const Json top = sf::top_debtors(s, store);
  return web::jsonify({{"outstanding_receivables", totals.receivables},
                       {"outstanding_debts", totals.debts},
                       {"net_position", totals.net()},
                       {"status_counts", status_counts},
                       {"top_debtors", top}});
}

}  // namespace kov::routes::finance::records
