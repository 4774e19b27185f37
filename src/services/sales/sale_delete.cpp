#include "services/sales/sale_delete.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>

#include "models/finance.h"
#include "models/logs.h"
#include "models/rule_text.h"
#include "models/tenancy.h"
#include "platform/text/said.h"
#include "services/sales/held_records.h"
#include "services/sales/sale_records.h"
#include "services/transaction.h"

namespace kov::services::sales {
namespace {

namespace rules = models::rules;

bool is_deleted(const models::SyncFields& r) { return r.deleted.value_or(false); }

// The store credit a deleted sale drew at checkout is the customer's again: a new debt of that amount,
// not tied to the sale (whose own instruments go with it), so that later sales can draw on it.
void give_back_store_credit(orm::Session& session, const models::Sale& sale, const models::User& user) {
  const double credit = sale.applied_credit.value_or(0.0);
  if (credit <= 0.01 || !sale.customer_uuid) return;
  auto customer = session.get<models::Customer>(orm::Value(*sale.customer_uuid));
  if (!customer) return;
  auto fi = std::make_shared<models::FinancialInstrument>();
  fi->type = "Debt";
  fi->customer_uuid = customer->uuid;
  fi->lender_or_debtor_name = customer->name;
  fi->amount = credit;
  fi->outstanding_balance = credit;
  fi->status = "Outstanding";
  fi->start_date = orm::Date{std::chrono::floor<std::chrono::days>(models::utcnow())};
  fi->recorded_by_user_uuid = user.uuid;
  fi->is_system_generated = true;
  fi->store_uuid = sale.store_uuid;
  fi->notes = "Store credit of " + rules::naira(credit) + " returned from deleted Sale #" +
              sale.uuid.substr(0, 8) + " (" + rules::utc_text(models::utcnow(), "%Y-%m-%d %H:%M") + ")";
  session.add(fi);
}

void write_deletion(orm::Session& session, const models::User& user, models::Sale& sale) {
  const std::string customer_name = sale_customer_name(session, sale);
  const double total = sale.total.value_or(0.0);
  auto receivable = sale.related_instrument(session);

  // The lines are read, not loaded as the sale's collection, so that the session can let each go once
  // it is written.
  const std::vector<std::shared_ptr<models::SaleItem>> lines =
      session.query<models::SaleItem>().where("sale_uuid = :s", {{"s", sale.uuid}}).order_by("rowid ASC").all();
  const auto products = products_of_items(session, lines);
  // Each line is held again only while it is written; the products' stock is taken by their keys.
  std::vector<std::shared_ptr<orm::Record>> read(lines.begin(), lines.end());
  for (const auto& [uuid, product] : products) read.push_back(product);
  let_go(session, read);
  std::vector<std::shared_ptr<orm::Record>> written;
  for (const auto& line : lines) {
    if (is_deleted(*line)) continue;
    const auto found = products.find(line->product_uuid);
    if (found == products.end()) {
      rules::app_log()->warn("Product {} not found when restoring stock for sale {}", line->product_uuid,
                             sale.uuid);
    } else {
      models::Product& product = *found->second;
      const double restored =
          line->base_unit_quantity ? *line->base_unit_quantity : line->quantity.value_or(0.0);
      written.push_back(product.add_stock_movement(
          session, restored, "SALE_DELETE",
          sale_movement_ref(sale, user.uuid, "Stock restored due to sale deletion: " + product.name.value_or(""))));
    }
    hold_again(session, line);
    line->deleted = true;
    written.push_back(line);
    written = let_go(session, written);
  }
  if (receivable) {
    rules::app_log()->info("Marking related financial instrument {} as deleted for sale {}", receivable->uuid,
                           sale.uuid);
    receivable->deleted = true;
  }
  // The overpayment a deleted sale left as a debt is owed to no one any more.
  for (const auto& record : session.children(sale, "related_instruments").records()) {
    auto& fi = static_cast<models::FinancialInstrument&>(*record);
    if (fi.type == "Debt" && !is_deleted(fi)) fi.deleted = true;
  }
  give_back_store_credit(session, sale, user);
  sale.deleted = true;
  sale.financial_instrument_needs_update = false;
  recount_customer_balance(session, sale.customer_uuid);

  auto log = std::make_shared<models::Log>();
  log->message = "Sale " + sale.uuid + " deleted by " + user.username.value_or("") + "[" +
                 user.name.value_or("None") + "]. Customer: " + customer_name +
                 ", Total: " + rules::shortest(total) +
                 ", Had financial instrument: " + (receivable ? "True" : "False");
  log->store_uuid = user.store_uuid;
  session.add(log);
}

}  // namespace

Outcome<Done> delete_sale(orm::Session& session, const Actor& actor, const std::string& sale_uuid) {
  WriteTurn turn(session);
  auto target = sale_for_writing(session, actor, sale_uuid);
  if (!target) return target.refusal();
  try {
    write_deletion(session, *target->user, *target->sale);
    turn.commit();
  } catch (const std::exception& e) {
    return turn.fail(e, "Error deleting sale " + sale_uuid + ": ",
                     "Failed to delete sale: " +
                         text::shown_text(e, "the sale could not be deleted; nothing was changed."));
  }
  return Done{};
}

}  // namespace kov::services::sales
