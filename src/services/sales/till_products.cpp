#include "services/sales/till_products.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include "models/catalogue.h"
#include "platform/json/text_writer.h"
#include "services/sales/carts.h"

namespace kov::services::sales {
namespace {

// The products the till sells, over the table named `p`: active or in stock, of the user's store, and not
// soft-deleted (those can be neither added nor sold).
constexpr const char* kSellable = "(p.active = 1 OR p.stock > 0) AND p.store_uuid = :store AND p.deleted IS NOT 1";

}  // namespace

std::string sellable_products_text(orm::Session& session, const std::string& store) {
  const orm::Table& product = models::Product::orm_table();
  const orm::Table& bulk = models::BulkPrice::orm_table();
  const auto number = [](const orm::Value& v) { return v.is_null() ? 0.0 : v.as_real(); };
  const auto text = [](const orm::Value& v) { return v.is_null() ? std::string() : v.as_text(); };
  const orm::Params params = {{"store", store}};

  // Each product's bulk unit records as one run of text ("{...},{...}") in `unit_text`, in the table's
  // order, found by the product's uuid: the rows come sorted by product, so a product's units are
  // adjacent. Every active unit is read, without walking the product table a second time for the
  // condition: a unit of a product the list leaves out is never asked for.
  const orm::Column& unit_name = bulk.column("unit_name");
  const orm::Column& per_unit_column = bulk.column("quantity_per_unit");
  const orm::Column& unit_selling = bulk.column("selling_price");
  const orm::Column& unit_cost = bulk.column("cost_price");
  struct Run {
    std::size_t begin = 0, end = 0;
  };
  std::unordered_map<std::string, Run> units;
  std::string unit_text;
  {
    kov::json::text::Writer w(unit_text);
    Run* run = nullptr;
    std::string run_product;
    for (const auto& row : session.execute(
             "SELECT product_uuid, uuid, unit_name, quantity_per_unit, selling_price, cost_price FROM bulk_price "
             "WHERE active = 1 AND deleted IS NOT 1 ORDER BY product_uuid, rowid")) {
      std::string owner = row.at(0).as_text();
      if (!run || owner != run_product) {
        run_product = owner;
        run = &units[std::move(owner)];
        run->begin = run->end = unit_text.size();
      }
      const double per_unit = number(per_unit_column.normalize(row.at(3)));
      const long long whole = static_cast<long long>(std::trunc(per_unit));
      w.raw(run->begin == unit_text.size() ? "{\"active\":true,\"cost_price\":"
                                           : ",{\"active\":true,\"cost_price\":");
      w.number(number(unit_cost.normalize(row.at(5))));
      w.raw(",\"quantity_per_unit\":");
      w.integer(whole == 0 ? 1 : whole);
      w.raw(",\"selling_price\":");
      w.number(number(unit_selling.normalize(row.at(4))));
      w.raw(",\"unit_name\":");
      w.string(text(unit_name.normalize(row.at(2))));
      w.raw(",\"uuid\":");
      w.string(row.at(1).as_text());
      w.raw("}");
      run->end = unit_text.size();
    }
  }

  const orm::Column& name = product.column("name");
  const orm::Column& sku = product.column("sku");
  const orm::Column& barcode = product.column("barcode");
  const orm::Column& selling = product.column("selling_price");
  const orm::Column& cost = product.column("cost_price");
  const orm::Column& stock = product.column("stock");
  const orm::Column& active_column = product.column("active");
  const orm::Column& base_unit = product.column("base_unit");
  const orm::Rows rows = session.execute(
      std::string("SELECT p.uuid, p.name, p.sku, p.barcode, p.selling_price, p.cost_price, p.stock, "
                  "p.active, p.base_unit FROM product p WHERE ") +
          kSellable + " ORDER BY p.name ASC, p.rowid ASC",
      params);
  std::string out;
  out.reserve(rows.size() * 256 + 4);
  kov::json::text::Writer w(out);
  w.raw("[");
  bool first = true;
  for (const auto& row : rows) {
    const std::string uuid = row.at(0).as_text();
    const std::string base = text(base_unit.normalize(row.at(8)));
    const orm::Value active = active_column.normalize(row.at(7));
    w.raw(first ? "{\"active\":" : ",{\"active\":");
    first = false;
    w.boolean(!active.is_null() && active.as_bool());
    w.raw(",\"barcode\":");
    w.string(text(barcode.normalize(row.at(3))));
    w.raw(",\"base_unit\":");
    w.string(base.empty() ? std::string_view(BASE_UNIT) : std::string_view(base));
    w.raw(",\"bulk_prices\":[");
    if (auto found = units.find(uuid); found != units.end())
      w.raw(std::string_view(unit_text).substr(found->second.begin, found->second.end - found->second.begin));
    w.raw("],\"cost_price\":");
    w.number(number(cost.normalize(row.at(5))));
    w.raw(",\"name\":");
    w.string(text(name.normalize(row.at(1))));
    w.raw(",\"selling_price\":");
    w.number(number(selling.normalize(row.at(4))));
    w.raw(",\"sku\":");
    w.string(text(sku.normalize(row.at(2))));
    w.raw(",\"stock\":");
    w.integer(std::max(0LL, static_cast<long long>(std::trunc(number(stock.normalize(row.at(6)))))));
    w.raw(",\"uuid\":");
    w.string(uuid);
    w.raw("}");
  }
  w.raw("]\n");
  return out;
}

}  // namespace kov::services::sales
