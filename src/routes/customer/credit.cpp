// Money between a customer and the store: store credit adjusted by hand, and a payment taken on one of
// the customer's credit sales.
#include "services/customers/credit.h"

#include <spdlog/logger.h>

#include <cmath>
#include <stdexcept>

#include "models/rule_text.h"
#include "routes/common/shown_text.h"
#include "routes/customer/handlers.h"
#include "routes/customer/request.h"

namespace kov::routes::customer {
namespace {

using namespace request;
namespace customers = services::customers;
namespace rules = models::rules;

// A JSON number, or text holding a decimal number; none for anything else and for a value that is
// not finite.
std::optional<double> json_number(const Json& v) {
  // 5000 and "5000" both come back as 5000.0, while true, null, a list or an object match neither
  // branch and give none.
  if (v.is_number()) {
    const double d = v.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  if (v.is_string()) return finite_number(v.get<std::string>());
  return std::nullopt;
}

// A field of the payment: not sent, or sent as null (for `new_payment`, the same as not sent).
customers::SentNumber sent_number(const Json& body, const char* key, bool null_is_absent) {
  const auto it = body.find(key);
  if (it == body.end() || (null_is_absent && it->is_null())) return {};
  // The flag stays true even when the value is unreadable, so "abc" reaches the service as a field
  // that was sent but holds no number, not as one left out. A null amount_paid goes the same way,
  // as only new_payment treats null as absent.
  return {true, json_number(*it)};
}

}  // namespace

// The form's fields go to the service as posted, and this handler turns the outcome into JSON. A
// refusal is an ordinary return value that carries its own message; an exception is logged in full
// and answered with 500.
Response adjust_credit(Request& req) {
  const std::string customer_uuid = customer_uuid_of(req);
  const web::MultiDict& form = req.form();
  customers::CreditAdjustment adjustment{.customer_uuid = customer_uuid,
                                         .store = store_uuid_of(req),
                                         .amount = form.get("amount"),
                                         .notes = form.get("notes", ""),
                                         .user_uuid = std::nullopt,
                                         .username = username_of(req, "")};
  if (auto user = user_of(req)) adjustment.user_uuid = user->uuid;
  try {
    const auto adjusted = customers::adjust_store_credit(db(req), adjustment);
    if (!adjusted) {
      if (adjusted.refusal().kind == services::RefusalKind::not_found)
        return web::jsonify(credit_customer_not_found_json(), 404);
      return web::jsonify({{"success", false}, {"message", adjusted.refusal().message}}, 400);
    }
    return web::jsonify({{"success", true},
                         {"message", "Financial adjustment applied successfully."},
                         {"new_balance", adjusted->new_balance}});
  } catch (const std::exception& e) {
    app_log()->error("Error adjusting credit for customer {}: {}", customer_uuid, e.what());
    return web::jsonify(
        {{"success", false},
         {"message", common::shown_text(e, "The store credit could not be adjusted; nothing was changed.")}},
        500);
  }
}

// The std::invalid_argument handler stands before the one for std::exception, its base class,
// because the first handler that matches wins: in the other order these errors would be answered
// with 500 instead of 400.
Response update_customer_sale(Request& req) {
  // Read outside the try block because the handler for unexpected errors names the sale in its log
  // line.
  const std::string sale_uuid = req.view_args().value("sale_uuid", "");
  const std::string username = username_of(req, "");
  try {
    const std::optional<Json> parsed = req.json_silent();
    // A list or a bare number is valid JSON but has no keys to look up, so it is refused before
    // any field is read.
    if (!parsed || !parsed->is_object())
      throw text::InputError("the request body must be a JSON object");
    // body refers into parsed, which must therefore live until the last field is read.
    const Json& body = *parsed;
    customers::SalePayment payment{.sale_uuid = sale_uuid,
                                   .customer_uuid = customer_uuid_of(req),
                                   .store = store_uuid_of(req),
                                   .new_payment = sent_number(body, "new_payment", true),
                                   .amount_paid = sent_number(body, "amount_paid", false),
                                   .payment_mode = std::nullopt,
                                   .username = username};
    // payment_mode has three states: an absent key leaves the outer optional empty, null fills it
    // with an empty inner value, and a value fills both. emplace is needed for null, since
    // assigning std::nullopt would empty the outer optional and make null look like an absent key.
    // A value that is not text is kept as its JSON text, so 5 becomes "5".
    if (const auto mode = body.find("payment_mode"); mode != body.end()) {
      if (mode->is_null())
        payment.payment_mode.emplace(std::nullopt);
      else
        payment.payment_mode.emplace(mode->is_string() ? mode->get<std::string>() : mode->dump());
    }
    const auto taken = customers::take_sale_payment(db(req), payment);
    if (!taken) {
      const auto& refusal = taken.refusal();
      // Kinds other than not_found and failed, such as conflict, are answered with 400.
      const int status = refusal.kind == services::RefusalKind::not_found ? 404
                         : refusal.kind == services::RefusalKind::failed  ? 500
                                                                          : 400;
      return web::jsonify({{"error", refusal.message}}, status);
    }
    app_log()->info("Customer sale {} payment by {}: Paid +{}, Balance: {} → {}", sale_uuid, username,
                    rules::naira(taken->payment), rules::shortest(taken->old_balance),
                    rules::shortest(taken->new_balance));
    return web::jsonify({{"success", true},
                         {"message", "Payment of " + rules::naira(taken->payment) +
                                         " recorded. New balance: " + rules::naira(taken->new_balance)},
                         {"new_balance", taken->new_balance},
                         {"new_amount_paid", taken->new_amount_paid},
                         {"financial_instrument_updated", taken->has_receivable}});
  } catch (const std::invalid_argument& e) {
    // A body the till cannot read is the sender's to mend, not a failure of the till.
    return web::jsonify(
        {{"error", "Invalid input: " + common::shown_text(e, "the request could not be read.")}}, 400);
  } catch (const std::exception& e) {
    app_log()->error("Error updating customer sale {}: {}", sale_uuid, e.what());
    return web::jsonify(
        {{"error", "An unexpected error occurred: " +
                       common::shown_text(e, "the payment could not be recorded; nothing was changed.")}},
        500);
  }
}

}  // namespace kov::routes::customer
