// The portal's finance page of the active store: revenue, cost of goods, expenses, purchases, profits,
// open debts and receivables and their trend over one window, for all branches or one, summed by the
// cloud. Every sum uses the same parsed window, so the figures never mix two periods.
#include "services/portal/finance.h"

#include "platform/web/app.h"
#include "routes/portal/parts.h"
#include "routes/portal/view_reads.h"

namespace kov::routes::portal {

namespace {

using namespace views;
namespace pf = services::portal::finance;

Response finance(Request& req, Context& ctx) {
  const std::optional<Json> store = get_active_store(req, ctx);
  if (!store) return to(req, "portal.stores");
  cloud_client::SupabaseClient& client = ctx.supabase(req.app());
  const std::string uuid = text_field(*store, "uuid");
  const Period period = period_of(req, "start", "start_date", "end", "end_date");
  const std::string branch = req.args().get("branch", "");
  // The branch narrows what happened in the window; instruments, categories and branches are the
  // store's whatever the branch.
  Reads reads{req};
  const bool by_month = pf::trend_by_month(period.days());
  // Summed by the cloud: a year's sales, lines and expenses never cross the network as rows.
  const Json sales =
      reads.object("finance sales", [&] { return sales_summary(client, uuid, period, branch, 0, false); });
  const Json other = reads.object("finance expenses",
                                  [&] { return finance_summary(client, uuid, period, branch, by_month); });
  const Json branches = reads("finance branches", [&] { return store_rows(client, "branch", uuid); });

  Json values = pf::to_json(pf::finance_of_summaries(sales, other, by_month));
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
  // A branch filter of a key the store has no branch of counts nothing.
  bp.names("finance", web::Place::query, "branch", common::kinds::cloud_branch);
}

}  // namespace kov::routes::portal
