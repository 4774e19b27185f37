// Checkout: a cart becomes a sale in one transaction. Each line is priced afresh against the product as
// stored and checked against its stock; the customer's store credit is drawn, oldest first, before any
// money is owed; money owed needs a customer with credit allowed and within the limit; cash above the
// total goes back as change or stays the customer's store credit. The sale, its items, the stock
// movements, the customer's instruments and the log line are written together or not at all.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/orm/session.h"
#include "platform/tz/tz.h"
#include "services/actor.h"
#include "services/outcome.h"

namespace kov::services::sales {

inline constexpr const char* PAYMENT_MODES[] = {"Cash", "ATM Card", "Bank"};

struct CheckoutInput {
  std::string payment_mode;
  std::optional<std::string> sale_date;    // as typed ("2024-05-01T10:30"); none or empty: now
  std::string customer_uuid;               // empty: a walk-in sale
  std::optional<std::string> amount_paid;  // as typed; none: nothing paid
  bool give_change = false;  // a known customer's overpayment in cash is handed back, not kept as credit
  nlohmann::json lines;      // the cart's lines as kept
  // The cart's identity: recorded with the sale, and a cart already sold under it is not sold again.
  // Empty: the cart is not remembered.
  std::string cart_id;
  // The shop's clock (UTC moved by this offset), read when the checkout has its turn: sale dates are
  // written in it, and a typed one may not lie ahead of it.
  std::chrono::seconds shop_offset{0};
};

struct CheckoutReceipt {
  std::string sale_uuid;
  nlohmann::json
      items;  // the sold lines: name, product_name, quantity, unit_price, discount, unit_name, line_total
  std::optional<std::string> customer_name;
  double tendered = 0;              // what was handed over
  double change = 0;                // what went back over the counter
  double kept_as_store_credit = 0;  // what stayed the customer's
  bool repeated = false;            // the cart was sold before: this is that sale, nothing was written now
};

// Sells the cart for the actor's signed-in cashier. Checkouts take their turn one after another, and
// hold the write lock from before the first check, so two cashiers selling the last unit sell it once.
// A cart whose identity was sold already answers that sale (`repeated`) before any check. A refusal (in
// the order the checks run: payment mode, sale date, customer, amount, empty cart, each line, credit)
// writes nothing; an error of the database is refused as `failed` after the rollback, with its one-line
// message, or with the plain sentence of a disk that is full or cannot be written. The sale and its lines belong where
// the actor sells (stamp_tenancy).
Outcome<CheckoutReceipt> checkout(orm::Session& session, const Actor& actor, const CheckoutInput& input);

}  // namespace kov::services::sales
