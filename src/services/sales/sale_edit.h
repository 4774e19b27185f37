// Editing a recorded sale: its date, customer, payment and lines, with the stock each change of a line
// moves, the money a return hands back, and the sale's receivable or debt brought in line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/orm/orm.h"
#include "services/actor.h"
#include "services/outcome.h"

namespace kov::services::sales {

// One line of the edited sale: a line it keeps (by key) or a new one; a negative quantity is goods
// returned.
struct EditedLine {
  std::optional<std::string> sale_item_uuid;
  std::string product_uuid;
  std::string unit_name = "Piece";
  double quantity = 0, unit_price = 0, discount = 0;
};

// The sale as the edit leaves it. Lines of the sale that are not named are removed.
struct SaleEdit {
  orm::Timestamp sale_date;  // the till's wall clock
  std::optional<std::string> customer_uuid;
  std::optional<std::string> payment_mode;
  double amount_paid = 0;
  std::vector<EditedLine> items;
};

// A word to the user on the money of an edit: a refund to hand over, or what is kept as store credit.
struct MoneyNotice {
  std::string text;
  bool warning = false;  // a refund in cash with no open shift to count it in
};

struct EditedSale {
  double new_balance = 0;
  bool has_receivable = false;                 // the sale is followed by a live receivable after the edit
  std::optional<std::string> instrument_uuid;  // the instrument the edit wrote or updated
  double refunded = 0;
  double kept_as_store_credit = 0;
  std::optional<MoneyNotice> notice;
};

// Edits the sale of that key in the actor's store (the user's own store; none: the rows without one),
// as one transaction under the write lock. Refuses, writing nothing: an unknown sale (not_found), an
// unknown customer, product, unit or line, a line named twice, a quantity, price or discount out of
// range, too little stock for what the edit takes out (invalid), a receivable that cannot be brought in
// line (failed). An unexpected error propagates after the rollback.
Outcome<EditedSale> edit_sale(orm::Session& session, const Actor& actor, const std::string& sale_uuid,
                              const SaleEdit& edit);

}  // namespace kov::services::sales
