// Purchases from suppliers: receiving an order (lines, stock movements, weighted-average cost, a debt
// for what stays unpaid), editing it (the lines reconciled through corrective movements), paying it
// (the balance and the supplier debt lowered) and deleting it (stock reversed, the debt settled); and
// the reads of the purchase pages. Each write owns its transaction and takes the write lock before it
// reads what it checks.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/catalogue.h"
#include "models/finance.h"
#include "platform/orm/orm.h"
#include "services/actor.h"
#include "services/catalogue/names.h"
#include "services/outcome.h"

namespace kov::services::purchases {

// ---- Weighted-average cost of a purchase line ------------------------------------------------------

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

// The short reference a purchase is shown and noted with: the first 8 characters of its uuid, upper case.
std::string reference_of(const std::string& uuid);

// ---- Writes ---------------------------------------------------------------------------------------

// One line of an order as the form sent it, its numbers already read.
struct LineInput {
  std::optional<std::string> product_uuid;
  double quantity = 0.0;
  double unit_cost = 0.0;
  double quantity_per_unit = 1.0;
  // The cost of one base unit when the form sent one above 0; else derived from unit_cost.
  double unit_cost_per_base = 0.0;
  std::string unit_name = "Piece";
  // The stored line an edit keeps (of the same product); none for a new line.
  std::optional<std::string> item_uuid;
  // The selling price the line sets; only a value above 0 changes the product's price.
  std::optional<double> selling_price;
};

struct OrderInput {
  // Receiving: today (UTC) when none. Editing: the stored date when none.
  std::optional<orm::Date> date;
  // A supplier row of the store the till holds (deleted or not), or one that gave way in a merge of the
  // store's suppliers, which stores the supplier kept in its place (held or not itself); none or empty
  // is no supplier.
  std::optional<std::string> supplier_uuid;
  // Trimmed by the caller; none when blank.
  std::optional<std::string> notes;
  // Receiving: 0 when none. Editing: the stored amount when none; an edit never lowers what was paid.
  std::optional<double> amount_paid;
  std::vector<LineInput> lines;
  // The shop's offset from UTC: a product's last_restock_date is stored on the shop's clock.
  std::chrono::seconds shop_offset{3600};
};

struct OrderResult {
  std::string purchase_uuid;
  std::string message;
  std::vector<std::string> price_changes;
};

// Receives an order: the purchase and its lines, each line's stock movement and the products' cost
// (weighted average) and selling price, and a supplier debt for an unpaid balance. Refusals: no
// lines, a negative payment, a supplier of the store that neither the till nor a merge leads to
// (another store's is one of those: "Supplier not found: choose the supplier again."), a line without a
// product or with a quantity, cost or unit that cannot be, or whose figures multiply past range (the first
// failing line's "Item N: ..." text), a product not of the actor's store (not_found).
Outcome<OrderResult> create_purchase(orm::Session& session, const Actor& actor, const OrderInput& order);

// Replaces a purchase's lines and header by the order: removed lines give their stock back, kept lines
// move by their difference, new lines add theirs, each change a movement of the ledger; the supplier
// debt follows the new balance (created when money becomes owed). Refusals: the purchase is not a live
// one of the actor's store (not_found), the supplier and line refusals of create_purchase, and stock
// already sold that the edit would take back ("Invalid value: Insufficient stock ...").
Outcome<OrderResult> edit_purchase(orm::Session& session, const Actor& actor, const std::string& purchase_uuid,
                                   const OrderInput& order);

struct Deletion {
  std::string message;
  std::vector<std::string> reversals;  // "Rice: -50 kg", one per line whose stock went back
};
// Takes every live line's stock back out, settles an unsettled supplier debt and deletes the purchase
// with its lines. Refusals: not a live purchase of the store (not_found), stock already sold
// ("Invalid value: Insufficient stock ..."), which changes nothing.
Outcome<Deletion> delete_purchase(orm::Session& session, const Actor& actor, const std::string& purchase_uuid);

struct Payment {
  double new_balance = 0.0;
  std::string payment_status;
  std::string message;
};
// Records a payment of the purchase, lowering its balance and the supplier debt, noted with the
// actor's username ("System" without one). Refusals: not found, already fully paid, an amount not above
// 0 or above the balance.
Outcome<Payment> pay_purchase(orm::Session& session, const Actor& actor, const std::string& purchase_uuid,
                              double amount);

// ---- Reads ----------------------------------------------------------------------------------------

// The store's rows are its own and those without a store; no store known, no rows.
using Store = std::optional<std::string>;

// The live purchase of the store with that uuid; null otherwise.
std::shared_ptr<models::PurchaseExpense> find_purchase(orm::Session& session, const Store& store,
                                                       const std::string& uuid);
// The purchase's live lines, in the order they were written.
std::vector<std::shared_ptr<models::PurchaseExpenseItem>> live_lines(orm::Session& session,
                                                                     const std::string& purchase_uuid);

// Suppliers' names by uuid.
using SupplierNames = catalogue::Names;

// The names of the suppliers of those uuids, read in as few statements as the bound values allow. Every
// supplier counts, deleted ones and other stores' too: an order keeps naming who delivered it. A uuid no
// supplier has is absent.
SupplierNames supplier_names(orm::Session& session, const std::vector<orm::Value>& uuids);
// The name of that supplier as supplier_names reads it; empty for none or an unknown one.
std::string supplier_name(orm::Session& session, const std::optional<std::string>& uuid);

struct PurchaseList {
  std::vector<std::shared_ptr<models::PurchaseExpense>> purchases;  // newest date first
  SupplierNames supplier_names;  // of the listed purchases' suppliers
  double total_value = 0.0, total_paid = 0.0, total_balance = 0.0;
  std::int64_t unpaid_count = 0;
};
// The store's live purchases, of that payment status and supplier when given (an empty text is no
// filter), with their sums.
PurchaseList list_purchases(orm::Session& session, const Store& store, const std::optional<std::string>& status,
                            const std::optional<std::string>& supplier_uuid);

// The store's live suppliers by name.
std::vector<std::shared_ptr<models::Supplier>> store_suppliers(orm::Session& session, const Store& store);
// The store's live active products by name: the choices of a new purchase.
std::vector<std::shared_ptr<models::Product>> purchasable_products(orm::Session& session, const Store& store);
// Live active products whose name, barcode or SKU holds the text (any case), by name, at most `limit`.
std::vector<std::shared_ptr<models::Product>> search_products(orm::Session& session, const std::string& text,
                                                              long long limit);

}  // namespace kov::services::purchases
