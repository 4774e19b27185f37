// The purchase pages of the `inventory` blueprint: receiving an order from a supplier, the purchase list
// and detail, the product search of the purchase form, editing (line reconciliation through corrective
// movements, weighted-average cost), deleting (stock reversed, debt settled) and paying a purchase.
#pragma once

#include <optional>
#include <string>

#include "platform/web/blueprint.h"
#include "platform/web/request.h"

namespace kov::routes::inventory {

// Registers the purchase rules on the inventory blueprint.
void add_purchase_routes(web::Blueprint& bp);

// ---- Weighted-average cost of a purchase line, shared with the tests ----------------------------

// What one purchase line brings to its product's cost and selling price.
struct LineCost {
  double stock_now = 0.0;      // the product's stock after the line's own stock change
  double basis = 0.0;          // the cost price the line blends with
  double change = 0.0;         // base units the line adds at its cost (0: nothing to blend)
  double cost_per_base = 0.0;  // the line's cost of one base unit
};
// The cost price after the line: the blend of the stock held before the line (never below 0) at the
// basis with the change at the line's cost, to 4 decimals; the basis unchanged when the line adds
// nothing or costs nothing.
double blended_cost(const LineCost& line);

// "Rice: cost/pc ₦1,000.00 → ₦1,100.00 ↑ (WAC); sell ₦1,500.00 → ₦1,600.00 ↑", or none when neither
// price moved by more than 0.001.
std::optional<std::string> price_change_text(const std::string& name, double old_cost, double new_cost,
                                             double old_selling, double new_selling);

}  // namespace kov::routes::inventory
