// The portal's finance page of the active store: revenue, cost of goods, expenses, purchases, profits,
// open debts and receivables and their trend over one window, for all branches or one, read from the
// cloud alone. Every read uses the same parsed window, so the figures never mix two periods.
#include "services/portal_finance.h"

#include "platform/web/app.h"
#include "routes/portal_parts.h"
#include "routes/portal_view_reads.h"

namespace kov::routes::portal {

namespace {

using namespace views;
namespace pf = services::portal_finance;

// The window over a `date` column: the same whole days as the sales' window.
std::string date_group(const Period& period, const std::string& store) {
  return live_group(
      store, ",date.gte." + day_text(period.start) + ",date.lt." + day_text(dw::add_days(period.end, 1)));
}

Response finance(Request& req, Context& ctx) {
  const std::optional<Json> store = get_active_store(req, ctx);
  if (!store) return to(req, "portal.stores");
  services::SupabaseClient& client = ctx.supabase(req.app());
  const std::string uuid = text_field(*store, "uuid");
  const Period period = period_of(req, "start", "start_date", "end", "end_date");
  const std::string branch = req.args().get("branch", "");
  // The branch narrows what happened in the window; instruments, categories and branches are the
  // store's whatever the branch.
  const http::QueryParams in_branch = branch_param(branch);
  Reads reads{req};

  pf::FinanceRows rows;
  rows.sales = reads("finance sales", [&] {
    return read_all(client, "sale", "uuid,last_updated,total,sale_date", period.group(uuid), in_branch);
  });
  rows.sale_items = reads("finance sale items", [&] { return sale_items_of(client, uuid, rows.sales); });
  rows.expenses = reads("finance expenses", [&] {
    return read_all(client, "expense", "*", date_group(period, uuid), in_branch);
  });
  const int failed_before = reads.failures;
  rows.categories = reads("finance expense categories", [&] {
    return read_all(client, "expense_category", "uuid,last_updated,name", live_group(uuid));
  });
  const Json branches = reads("finance branches", [&] { return store_rows(client, "branch", uuid); });
  rows.branches = branches;
  rows.names_read = reads.failures == failed_before;
  rows.purchases = reads("finance purchases", [&] {
    return read_all(client, "purchase_expense", "uuid,last_updated,total_amount", date_group(period, uuid),
                    in_branch);
  });
  rows.instruments = reads("finance instruments", [&] {
    return read_all(client, "financial_instrument",
                    "uuid,last_updated,type,outstanding_balance,status,due_date,lender_or_debtor_name",
                    live_group(uuid));
  });

  Json values = pf::to_json(pf::compute_portal_finance(rows, pf::trend_by_month(period.days())));
  values.update({{"store", *store},
                 {"start", period.start_text},
                 {"end", period.end_text},
                 {"branches", branches},
                 {"branch_filter", branch}});
  return web::render("portal/finance.html", values);
}

}  // namespace

void add_finance_routes(web::Blueprint& bp, const ContextPtr& ctx) {
  bp.route("/finance", {"GET"}, portal_login_required([ctx](Request& req) { return finance(req, *ctx); }),
           "finance");
}

}  // namespace kov::routes::portal
