#include "services/owner/dashboard.h"

#include <string>

namespace kov::services::owner {

StoreOverview store_overview(orm::Session& session, const orm::Value& store_key) {
  const orm::Params in_store = {{"scope_store", store_key}};
  StoreOverview out;
  if (!store_key.is_null())
    out.store = session.query<models::Store>().filter_by("uuid", store_key).where("deleted IS NOT 1").first();
  out.devices = session.query<models::DeviceRegistry>()
                    .where("deleted IS NOT 1 AND store_uuid = :scope_store", in_store)
                    .order_by("last_seen IS NULL, last_seen DESC")
                    .all();
  out.users = session.query<models::User>()
                  .where("deleted IS NOT 1 AND store_uuid = :scope_store", in_store)
                  .order_by("username")
                  .all();
  // Summed by the database. The store column is kept from choosing an index (`+`): the stock index
  // carries every column read here, and its entries are a fraction of the products' rows.
  const std::string product_store = "(+store_uuid IS NULL OR +store_uuid = :scope_store)";
  const orm::Rows stock = session.execute(
      "SELECT COUNT(uuid), SUM(stock), SUM(stock * cost_price), SUM(stock * selling_price) FROM product "
      "WHERE deleted IS NOT 1 AND " +
          product_store,
      in_store);
  const auto real = [](const orm::Value& v) { return v.is_null() ? 0.0 : v.as_real(); };
  out.total_skus = stock.at(0)[0].is_null() ? 0 : stock.at(0)[0].as_integer();
  out.total_items = real(stock.at(0)[1]);
  out.total_cost = real(stock.at(0)[2]);
  out.total_estimated_sales = real(stock.at(0)[3]);
  out.low_stock = session.query<models::Product>()
                      .where("deleted IS NOT 1 AND stock <= :low AND " + product_store,
                             {{"low", LOW_STOCK_LEVEL}, {"scope_store", store_key}})
                      .order_by("stock, name")
                      .all();
  out.recent_logs =
      session.query<models::Log>()
          .where("deleted IS NOT 1 AND (store_uuid IS NULL OR store_uuid = :scope_store)", in_store)
          .order_by("timestamp DESC")
          .limit(RECENT_LOGS)
          .all();
  return out;
}

}  // namespace kov::services::owner
