/*
 * Reads stock movements, products and branches for the stock pages and turns them into JSON rows
 * or report figures. Larger listings step through plain columns and pass quantities through the
 * ORM's column rules, while smaller ones load whole records. The store condition and its parameter
 * come from one pair of helpers that must be used together. The stock report flows from the
 * product list through one row per product to a sorted report with totals, and the last two steps
 * can be called on their own with rows from elsewhere. Nothing here changes stock.
 */
#include "services/stock/movements.h"

#include <algorithm>

#include "models/sync_record.h"
#include "platform/orm/key_slices.h"
#include "services/stock/live.h"

namespace kov::services::stock {
namespace {

using models::MissingStock;
using models::Product;
using models::StockMovement;

// Tenant rows of the store, and legacy rows without a store.
std::string store_scope(const std::string& column = "store_uuid") {
  // The text names a parameter that scope_params has to bind, so a statement using one needs the
  // other.
  return "(" + column + " = :scope_store OR " + column + " IS NULL)";
}
// Without a store a null is bound. Comparing with null with the equals sign is never true in SQL,
// so only rows without a store are left.
orm::Params scope_params(const std::optional<std::string>& store_uuid) {
  return {{"scope_store", store_uuid ? orm::Value(*store_uuid) : orm::Value()}};
}

}  // namespace

// The two name lists set both the selected columns and the order in which they are read back:
// texts at 0 to 4, quantities at 5 to 7 and created_at at 8. A name added to a list moves the
// later positions along with it.
Json product_movement_rows(orm::Session& session, const std::string& product_uuid) {
  static const char* const kTexts[] = {"uuid", "branch_uuid", "movement_type", "reference_type", "notes"};
  static const char* const kQuantities[] = {"quantity", "previous_stock", "current_stock"};
  const orm::Table& table = StockMovement::orm_table();
  std::vector<const orm::Column*> quantity_columns;
  std::string columns;
  for (const char* c : kTexts) columns += std::string(c) + ", ";
  for (const char* c : kQuantities) {
    columns += std::string(c) + ", ";
    // The column definitions are looked up once here and not again for each row.
    quantity_columns.push_back(&table.column(c));
  }
  columns += "created_at";
  Json out = Json::array();
  // Stepped in place: collecting the rows first would hold every cell twice, as a value and as JSON.
  session.flush();
  // This statement goes to the connection directly, which is why the session is flushed first:
  // movements still waiting in the session would otherwise not be in the result.
  orm::Statement statement(session.connection().raw(),
                           "SELECT " + columns + " FROM stock_movement WHERE product_uuid = :p AND " +
                               kLiveRow + " ORDER BY created_at DESC, rowid DESC");
  statement.bind({{"p", product_uuid}});
  while (statement.step()) {
    Json m = Json::object();
    int i = 0;
    for (const char* c : kTexts) {
      // The position is kept in a variable because it is needed twice, for the null test and for
      // the text.
      const int at = i++;
      m[c] = statement.column_is_null(at) ? Json(nullptr) : Json(std::string(statement.column_text(at)));
    }
    for (std::size_t q = 0; q < quantity_columns.size(); ++q) {
      // Raw cells are passed through the column's own rule before they are read as numbers; a null
      // quantity becomes 0, while null texts stay null.
      const orm::Value v = quantity_columns[q]->normalize(statement.column(i++));
      m[kQuantities[q]] = v.is_null() ? 0.0 : v.as_real();
    }
    m["created_at"] =
        statement.column_is_null(i) ? Json(nullptr) : Json(models::iso_timestamp(statement.column_text(i)));
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<std::shared_ptr<MissingStock>> pending_missing_records(orm::Session& session,
                                                                   const std::string& product_uuid) {
  // The states come with their own parameter prefix, so they can sit beside the product's
  // parameter in one query.
  const models::StateCondition unresolved =
      models::states_condition("status", models::kUnresolvedMissing, "unresolved_st");
  return session.query<MissingStock>()
      .where(std::string("product_uuid = :p AND ") + kLiveRow, {{"p", product_uuid}})
      .where(unresolved.sql, unresolved.params)
      .order_by("created_at DESC, rowid DESC")
      .all();
}

std::vector<std::shared_ptr<models::Branch>> other_active_branches(orm::Session& session,
                                                                   const Actor& actor) {
  // Without a store there is nothing to compare branches with, so the list is empty. Rows without
  // a store are not offered here either.
  if (!actor.store_uuid) return {};
  auto query =
      session.query<models::Branch>().where("store_uuid = :s AND is_active = 1", {{"s", *actor.store_uuid}});
  // An actor without a branch of its own gets all active branches of the store.
  if (const auto own = non_empty(actor.branch_uuid)) query.where("uuid <> :b", {{"b", *own}});
  return query.order_by("name").all();
}

// IS NOT treats null as an ordinary value, so movements with a null deleted mark pass the filter.
// The plus signs leave the store values unchanged but keep an index on that column from being used
// for the condition.
RecentMovements recent_movements(orm::Session& session, const std::optional<std::string>& store_uuid) {
  RecentMovements out;
  // Walked newest first through the time index until a hundred qualify. Written so that no index of
  // the filter's columns looks cheaper to the planner: with one, it gathers every live movement of the
  // store and sorts the whole ledger for its first hundred.
  out.movements = session.query<StockMovement>()
                      .where("deleted IS NOT 1 AND (+store_uuid = :scope_store OR +store_uuid IS NULL)",
                             scope_params(store_uuid))
                      .order_by("created_at DESC, rowid DESC")
                      .limit(100)
                      .all();
  // One look-up of the names of the products on the page, for the table.
  for (const auto& m : out.movements) {
    // A product that is not stored is remembered with a null name, so it too is looked up once and
    // not again for each of its movements.
    if (out.product_names.contains(m->product_uuid)) continue;
    auto p = session.get<Product>(orm::Value(m->product_uuid));
    out.product_names[m->product_uuid] = p ? Json(p->name.value_or("")) : Json(nullptr);
  }
  return out;
}

std::vector<std::shared_ptr<Product>> store_products(orm::Session& session,
                                                     const std::optional<std::string>& store_uuid,
                                                     bool by_name) {
  // The store condition brings its own brackets, so its OR stays apart from the live condition it
  // is joined to.
  auto query = session.query<Product>().where(std::string(kLiveRow) + " AND " + store_scope(),
                                              scope_params(store_uuid));
  // Without by_name no order is asked for, and callers cannot count on one.
  if (by_name) query.order_by("name");
  return query.all();
}

Json reconciliation_rows(orm::Session& session, const std::optional<std::string>& store_uuid) {
  // Plain rows of the few fields the page shows: a record per product and per movement cost more than
  // the statements. The products come in the order of the store's product list (the same filter, no
  // order asked); each one's newest live movement is found through the index of its movements in time
  // order, and all of them read in a few keyed statements.
  const orm::Table& products = Product::orm_table();
  const orm::Table& movements = StockMovement::orm_table();
  const orm::Column& stock_column = products.column("stock");
  Json out = Json::array();
  std::vector<orm::Value> newest;
  // Maps a movement's rowid to the position of its product's entry in the output. Positions stay
  // valid while the array grows, which references to its elements would not.
  std::map<std::int64_t, std::size_t> row_of_movement;
  for (const auto& row : session.execute(
           "SELECT p.uuid, p.name, p.stock, (SELECT m.rowid FROM stock_movement m WHERE m.product_uuid = "
           "p.uuid AND (m.deleted IS NULL OR m.deleted = 0) ORDER BY m.created_at DESC, m.rowid DESC LIMIT "
           "1) "
           "FROM product p WHERE (p.deleted IS NULL OR p.deleted = 0) AND " +
               store_scope("p.store_uuid"),
           scope_params(store_uuid))) {
    const orm::Value stock = stock_column.normalize(row.at(2));
    Json product = Json::object();
    product["uuid"] = row.at(0).is_null() ? Json(nullptr) : Json(row.at(0).as_text());
    product["name"] = row.at(1).is_null() ? Json(nullptr) : Json(row.at(1).as_text());
    Json entry = Json::object();
    entry["product"] = std::move(product);
    // This is the product's stored stock passed through its column's rule; nothing is summed from
    // movements here.
    entry["calculated_stock"] = stock.is_null() ? 0.0 : stock.as_real();
    // Stays null for a product without live movements, since the second pass fills in only the
    // rows noted below.
    entry["last_movement"] = nullptr;
    if (!row.at(3).is_null()) {
      newest.push_back(row.at(3));
      // Has to be noted before the entry is appended, because the size at this point is the
      // position the entry will get.
      row_of_movement[row.at(3).as_integer()] = out.size();
    }
    out.push_back(std::move(entry));
  }
  static const char* const kQuantities[] = {"quantity", "current_stock"};
  // Rows of a slice may come back in any order, so each is placed through its rowid and not by
  // counting.
  for (const orm::KeySlice& slice : orm::key_slices(newest)) {
    orm::Params params;
    const std::string in = orm::bind_slice(slice, "k", params);
    for (const auto& row : session.execute("SELECT rowid, movement_type, quantity, current_stock, created_at "
                                           "FROM stock_movement WHERE rowid IN (" +
                                               in + ")",
                                           params)) {
      Json m = Json::object();
      m["movement_type"] = row.at(1).is_null() ? Json(nullptr) : Json(row.at(1).as_text());
      // The names stand in the order of the selected columns: quantity is column 2 and
      // current_stock is column 3.
      for (int q = 0; q < 2; ++q) {
        const orm::Value v = movements.column(kQuantities[q]).normalize(row.at(2 + q));
        m[kQuantities[q]] = v.is_null() ? 0.0 : v.as_real();
      }
      m["created_at"] =
          row.at(4).is_null() ? Json(nullptr) : Json(models::iso_timestamp(row.at(4).as_text()));
      out[row_of_movement.at(row.at(0).as_integer())]["last_movement"] = std::move(m);
    }
  }
  return out;
}

std::vector<std::shared_ptr<Product>> search_products(orm::Session& session,
                                                      const std::optional<std::string>& store_uuid,
                                                      const std::string& text) {
  // Needs a store: with none the comparison with null matches nothing, and products without a
  // store are not searched. Empty text turns the pattern into one that fits any name. At most ten
  // come back, in no set order.
  return session.query<Product>()
      .where(std::string("store_uuid = :s AND ") + kLiveRow +
                 " AND (name LIKE :p OR sku LIKE :p OR barcode LIKE :p)",
             {{"s", store_uuid ? orm::Value(*store_uuid) : orm::Value()}, {"p", "%" + text + "%"}})
      .limit(10)
      .all();
}

StockReportRow stock_report_row(const std::shared_ptr<Product>& product) {
  StockReportRow row;
  row.product = product;
  row.current_stock = product->stock;
  // Both limits include the level itself: with a minimum of 5 and a maximum of 20, a stock of 5 is
  // low and 20 is overstock. Without a minimum, a product is low at 0 or below.
  row.is_low_stock = row.current_stock <= product->min_stock_level.value_or(0);
  const int max_level = product->max_stock_level.value_or(0);
  // A maximum of 0 means the same as none, so such a product is never marked as overstock.
  row.is_overstock = max_level != 0 && row.current_stock >= max_level;
  row.stock_value = row.current_stock * product->cost_price.value_or(0.0);
  return row;
}

StockReport stock_report_figures(std::vector<StockReportRow> rows) {
  StockReport report;
  // Lowest stock comes first, and products with equal stock keep the order in which they were
  // passed in.
  std::stable_sort(rows.begin(), rows.end(), [](const StockReportRow& a, const StockReportRow& b) {
    return a.current_stock < b.current_stock;
  });
  for (const auto& row : rows) {
    report.total_value += row.stock_value;
    if (row.is_low_stock) ++report.low_stock_count;
  }
  // Moved only after the loop has read them, since the move takes the rows out of the local list.
  report.rows = std::move(rows);
  return report;
}

StockReport stock_report(orm::Session& session, const std::optional<std::string>& store_uuid) {
  std::vector<StockReportRow> rows;
  // The products come without a set order, as the sort in stock_report_figures arranges the rows
  // afterwards.
  for (const auto& p : store_products(session, store_uuid, false)) rows.push_back(stock_report_row(p));
  return stock_report_figures(std::move(rows));
}

}  // namespace kov::services::stock
