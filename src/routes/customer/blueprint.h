// The customer blueprint: customer records and their scored search, details, store credit, payments on
// credit sales, and the customer scoring with its settings and dashboard.
#pragma once

#include <string>

#include "platform/orm/errors.h"
#include "platform/web/blueprint.h"

namespace kov::routes::customer {

// Rules, in this order, under /customer.
web::Blueprint bp();

// The message a user sees when the database refuses a customer row: the e-mail or phone already in use,
// or a generic text for any other refusal.
std::string get_unique_error_message(const orm::IntegrityError& error);

}  // namespace kov::routes::customer
