#include "services/catalogue/csv_files.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <vector>

#include "config/logging_config.h"
#include "models/catalogue.h"
#include "models/stock_sales.h"
#include "models/sync_record.h"
#include "platform/csv/csv.h"
#include "platform/text/said.h"
#include "platform/text/text.h"
#include "services/catalogue/fields.h"
#include "services/catalogue/names.h"
#include "services/stock/ledger.h"
#include "services/stock/numbers.h"
#include "services/transaction.h"

namespace kov::services::catalogue {
namespace {

using Json = nlohmann::json;
using models::BulkPrice;
using models::Category;
using models::MissingStock;
using models::Product;
using models::Supplier;

std::shared_ptr<spdlog::logger> app_log() { return config::get_logger("app"); }

// What a row did to a product's stock, for the change log.
struct StockResult {
  double applied_change = 0.0;
  double missing_quantity = 0.0;
  double new_stock = 0.0;
  // The movements and missing-stock records it wrote: a later statement of the row may have flushed
  // them already, so they are named for the session to let go of.
  std::vector<std::shared_ptr<orm::Record>> written;
};

// ---- Upload rows ---------------------------------------------------------------------------------

std::string iso_now() {
  std::string t = orm::format_timestamp(models::utcnow());  // "YYYY-MM-DD HH:MM:SS.ffffff+00:00"
  t = t.substr(0, 26);
  t[10] = 'T';
  if (t.substr(20) == "000000") t = t.substr(0, 19);
  return t;
}

struct RowCells {
  std::map<std::string, std::string> cells;  // lower-cased trimmed header -> trimmed non-empty cell
  Json raw = Json::object();

  std::optional<std::string> get(const std::string& key) const {
    auto it = cells.find(key);
    return it == cells.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

// A number cell of the upload: empty is `fallback`; anything else must be a finite number.
double cell_number(const RowCells& row, const std::string& key, double fallback, const std::string& label) {
  const auto text = row.get(key);
  if (!text) return fallback;
  const auto v = parse_decimal(*text);
  if (!v)
    throw text::Said<std::runtime_error>("Invalid numeric value in " + label + ": " + key + " '" + *text +
                             "' is not a number");
  return *v;
}

// A stock threshold: the number truncated toward zero (3.7 gives 3, -2.5 gives -2), `fallback` when
// empty. A value past what the column holds is refused like a text that is no number.
int cell_level(const RowCells& row, const std::string& key, int fallback, const std::string& label) {
  if (!row.get(key)) return fallback;
  const double v = std::trunc(cell_number(row, key, fallback, label));
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    throw text::Said<std::runtime_error>("Invalid numeric value in " + label + ": " + key + " '" + *row.get(key) +
                             "' is out of range");
  return static_cast<int>(v);
}

std::optional<orm::Date> cell_date(const std::string& text) {
  if (auto d = parse_ymd(text)) return d;
  // day/month/year
  const auto a = text.find('/'), b = text.rfind('/');
  if (a == std::string::npos || a == b) return std::nullopt;
  const std::string ymd = text.substr(b + 1) + "-" + text.substr(a + 1, b - a - 1) + "-" + text.substr(0, a);
  return parse_ymd(ymd);
}

template <class T>
std::shared_ptr<T> named_or_new(orm::Session& session, const std::string& name,
                                const std::optional<std::string>& store) {
  auto q = session.query<T>().where("name = :n", {{"n", name}});
  if (auto found = in_store(q, store).first()) return found;
  auto made = std::make_shared<T>();
  made->name = name;
  session.add(made);
  session.flush();
  return made;
}

std::shared_ptr<Product> product_by(orm::Session& session, const std::string& column,
                                    const std::string& value, const std::optional<std::string>& store) {
  auto q = session.query<Product>().where(column + " = :v", {{"v", value}});
  return in_store(q, store).first();
}

// A shortfall the file declares (a negative stock cell), recorded whole as missing stock of the
// product's own store, branch and till, like the stock pages record theirs.
double record_import_shortfall(orm::Session& session, Product& p, double quantity, const std::string& reason,
                               const std::optional<std::string>& user, StockResult& result) {
  auto record = std::make_shared<MissingStock>();
  record->store_uuid = p.store_uuid;
  record->device_uuid = p.device_uuid;
  record->branch_uuid = p.branch_uuid;
  record->product_uuid = p.uuid;
  record->missing_quantity = quantity;
  record->remaining_quantity = quantity;
  record->status = models::text_of(models::MissingStatus::missing);
  record->source_type = "csv_import";
  record->reason = reason;
  record->shrinkage_category = MissingStock::SHRINKAGE_MANUAL_ADJUSTMENT;
  record->unit_cost_price = p.cost_price.value_or(0.0);
  record->unit_selling_price = p.selling_price.value_or(0.0);
  record->total_cost_value = quantity * record->unit_cost_price;
  record->total_retail_value = quantity * record->unit_selling_price;
  record->created_by = user;
  session.add(record);
  result.written.push_back(record);
  p.recalculate_missing_quantity(session);
  return quantity;
}

StockResult existing_stock_step(orm::Session& session, Product& p, const std::string& mode, double quantity,
                                double row_cost, const std::optional<std::string>& user) {
  StockResult r;
  r.new_stock = p.stock;
  models::MovementRef ref;
  ref.reference_type = "csv_upload";
  ref.created_by = user;
  if (mode == "replace") {
    // The movement bridges the ledger to the target; the reconciliation then brings the cache to it.
    const double ledger = p.calculate_stock_from_movements(session);
    const double delta = quantity - ledger;
    if (std::fabs(delta) > 0.001) {
      ref.notes =
          "CSV Reconciliation: Adjusted from " + shortest_number(ledger) + " to " + shortest_number(quantity);
      r.written.push_back(p.add_stock_movement(session, delta, "reconciliation", ref));
      p.reconcile_stock(session);
      r.applied_change = delta;
      r.new_stock = p.stock;
    }
  } else if (mode == "add" && quantity != 0) {
    const double current = p.stock;
    if (quantity > 0 && row_cost > 0 && current + quantity > 0)
      p.cost_price = (current * p.cost_price.value_or(0.0) + quantity * row_cost) / (current + quantity);
    ref.notes = "Stock adjusted via CSV import (" + stock::general(quantity, true) + ", was " +
                stock::general(current) + ")";
    // A deduction takes what the product has and records the whole of it as missing, as at the stock
    // pages: the file says those units are gone, whether or not the till still counted them.
    const double change =
        quantity > 0 ? quantity
                     : -std::min(-quantity, stock::stock_available_for_deduction(session, p, p.branch_uuid));
    if (change != 0) {
      auto m = p.add_stock_movement(session, change, "csv_adjustment", ref);
      r.written.push_back(m);
      r.applied_change = change;
      r.new_stock = m->current_stock.value_or(p.stock);
    }
    if (quantity < 0) r.missing_quantity = record_import_shortfall(session, p, -quantity, *ref.notes, user, r);
  }
  return r;
}

// The row's bulk prices, groups 1 to 3. A group with an empty cell is no bulk price; one whose quantity
// or price is no number, whose quantity is below one base unit (a negative unit would put stock back at
// each sale) or whose price is negative is left out with a warning, and the row goes on.
// Each group left out is also entered in `skipped` for the report, with what made it unusable.
void add_row_bulk_prices(orm::Session& session, const RowCells& row, const Product& p, double cost,
                         const std::string& label, bool is_new, Json& skipped) {
  for (int g = 1; g <= 3; ++g) {
    const std::string n = std::to_string(g);
    const auto unit = row.get("bulk_unit_name_" + n);
    const auto quantity_text = row.get("bulk_quantity_in_unit_" + n), price_text = row.get("bulk_price_" + n);
    if (!unit || !quantity_text || !price_text) continue;
    const auto quantity_read = parse_decimal(*quantity_text);
    const auto price = parse_decimal(*price_text);
    const double quantity = quantity_read ? std::trunc(*quantity_read) : 0.0;
    const std::string why = !quantity_read ? "the quantity \"" + *quantity_text + "\" is not a number"
                            : !price       ? "the price \"" + *price_text + "\" is not a number"
                            : quantity < 1 ? "the quantity \"" + *quantity_text + "\" is less than 1"
                            : *price < 0   ? "the price \"" + *price_text + "\" is negative"
                            : !std::isfinite(cost * quantity) ? "its cost price is too large to work out"
                                                              : "";
    if (!why.empty()) {
      const std::string warning = "Invalid bulk price data for " + std::string(is_new ? "new product " : "") +
                                  label + ", bulk unit " + n;
      app_log()->warn("{}", warning);
      skipped.push_back({{"row", label},
                         {"message", warning},
                         {"reason", "Bulk unit " + n + " (" + *unit + ") was skipped: " + why + "."}});
      continue;
    }
    auto b = std::make_shared<BulkPrice>();
    b->product_uuid = p.uuid;
    b->unit_name = unit;
    b->quantity_per_unit = quantity;
    b->selling_price = *price;
    b->cost_price = cost * quantity;
    b->active = true;
    session.add(b);
  }
}

bool truthy(const std::optional<std::string>& cell) {
  if (!cell) return true;
  const std::string u = text::upper(*cell);
  return u == "TRUE" || u == "1" || u == "YES" || u == "Y";
}

std::string label_of(const std::vector<std::pair<std::string, std::string>>& exact, std::size_t number) {
  for (const char* key : {"sku", "barcode", "name"})
    for (const auto& [h, v] : exact)
      if (h == key && !v.empty()) return v;
  return "Row " + std::to_string(number);
}

}  // namespace

std::string export_products_csv(orm::Session& session, const Store& store, const ProductFilters& filters) {
  const auto products = filtered_products(session, store, filters);
  const auto categories = names_by_uuid<Category>(session);
  const auto suppliers = names_by_uuid<Supplier>(session);
  csv::Writer w;
  w.write_row({"Name", "SKU", "Barcode", "Description", "Cost Price", "Selling Price", "Stock",
               "Min Stock Level", "Max Stock Level", "Category", "Supplier", "Location", "Active"});
  for (const auto& p : products) {
    w.write_row(std::vector<std::string>{
        p->name.value_or(""), p->sku.value_or(""), p->barcode.value_or(""), p->description.value_or(""),
        p->cost_price ? shortest_number(*p->cost_price) : "",
        p->selling_price ? shortest_number(*p->selling_price) : "", three_decimals(p->stock),
        p->min_stock_level ? std::to_string(*p->min_stock_level) : "",
        p->max_stock_level && *p->max_stock_level != 0 ? std::to_string(*p->max_stock_level) : "",
        name_in(categories, p->category_uuid), name_in(suppliers, p->supplier_uuid), p->location.value_or(""),
        p->active.value_or(false) ? "Yes" : "No"});
  }
  return w.take();
}

const std::vector<std::string>& template_headers() {
  static const std::vector<std::string> headers = {"name",
                                                   "cost_price",
                                                   "selling_price",
                                                   "stock",
                                                   "sku",
                                                   "barcode",
                                                   "description",
                                                   "msrp",
                                                   "min_stock_level",
                                                   "max_stock_level",
                                                   "location",
                                                   "category",
                                                   "supplier",
                                                   "expiry_date",
                                                   "unit",
                                                   "active",
                                                   "bulk_unit_name_1",
                                                   "bulk_quantity_in_unit_1",
                                                   "bulk_price_1",
                                                   "bulk_unit_name_2",
                                                   "bulk_quantity_in_unit_2",
                                                   "bulk_price_2",
                                                   "bulk_unit_name_3",
                                                   "bulk_quantity_in_unit_3",
                                                   "bulk_price_3"};
  return headers;
}

std::string product_template_csv(orm::Session& session, const Store& store) {
  auto q = session.query<Product>();
  auto products = in_store(q, store).where("COALESCE(deleted, 0) = 0").all();
  session.load(products, "bulk_prices");
  const auto categories = names_by_uuid<Category>(session);
  const auto suppliers = names_by_uuid<Supplier>(session);
  csv::Writer w;
  w.write_row(template_headers());
  for (const auto& p : products) {
    std::vector<std::string> row = {p->name.value_or(""),
                                    shortest_number(p->cost_price.value_or(0.0)),
                                    shortest_number(p->selling_price.value_or(0.0)),
                                    three_decimals(p->stock),
                                    p->sku.value_or(""),
                                    p->barcode.value_or(""),
                                    p->description.value_or(""),
                                    p->msrp() ? shortest_number(*p->msrp()) : "",
                                    std::to_string(p->min_stock_level.value_or(0)),
                                    p->max_stock_level ? std::to_string(*p->max_stock_level) : "",
                                    p->location.value_or(""),
                                    name_in(categories, p->category_uuid),
                                    name_in(suppliers, p->supplier_uuid),
                                    p->expiry_date ? orm::format_date(*p->expiry_date) : "",
                                    p->base_unit.value_or("Piece"),
                                    p->active.value_or(false) ? "TRUE" : "FALSE"};
    std::size_t groups = 0;
    for (const auto& b : p->bulk_prices.items()) {
      if (groups == 3) break;
      if (b->deleted.value_or(false)) continue;
      row.push_back(b->unit_name.value_or(""));
      row.push_back(three_decimals(b->quantity_per_unit.value_or(0.0)));
      row.push_back(shortest_number(b->selling_price.value_or(0.0)));
      ++groups;
    }
    for (; groups < 3; ++groups) row.insert(row.end(), {"", "", ""});
    w.write_row(row);
  }
  return w.take();
}

namespace {

// The file's rows without the empty ones, its header first; none, with `out.message` saying why, for
// a file that cannot be read or holds no row beneath its header.
std::optional<std::vector<csv::Row>> upload_rows(std::string_view text, UploadResult& out) {
  std::vector<csv::Row> rows;
  const csv::ReadOptions reading;
  try {
    rows = csv::parse(text, reading);
  } catch (const csv::ParseError& e) {
    app_log()->error("Error reading CSV file: {}", e.what());
    // A file can be a readable CSV file and still pass the reader's cell limit: the owner is told
    // which limit, so that the cell can be shortened, not the file searched for a fault it lacks.
    out.message = e.fault == csv::ParseFault::field_too_large
                      ? "Error reading CSV file: a cell on line " + std::to_string(e.line) +
                            " is longer than " + text::size_words(reading.max_field_size) + "."
                      : "Error reading CSV file: the file is not a readable CSV file.";
    return std::nullopt;
  } catch (const std::exception& e) {
    app_log()->error("Error reading CSV file: {}", e.what());
    out.message = std::string("Error reading CSV file: ") + text::shown_text(e, "the file is not a readable CSV file.");
    return std::nullopt;
  }
  std::erase_if(rows, [](const csv::Row& r) { return r.empty(); });
  if (rows.size() < 2) {
    out.message = "CSV file is empty or has no headers.";
    return std::nullopt;
  }
  return rows;
}

// The header's keys, lower-cased and trimmed; none, with `out.message` naming the template's columns
// it lacks.
std::optional<std::vector<std::string>> header_keys(const csv::Row& header, UploadResult& out) {
  std::vector<std::string> keys;
  for (const auto& h : header) keys.push_back(text::lower(text::trimmed(h)));
  std::vector<std::string> missing;
  for (const auto& name : template_headers())
    if (std::find(keys.begin(), keys.end(), name) == keys.end()) missing.push_back(name);
  if (missing.empty()) return keys;
  std::string joined;
  for (const auto& m : missing) joined += (joined.empty() ? "" : ", ") + m;
  out.message = "CSV missing headers: " + joined;
  return std::nullopt;
}

// What the upload has done so far: the row it is at (its label and cells, for the report of a
// failure), the barcodes it has met with the SKU of the first row naming each, and its counts.
struct UploadState {
  std::string label;
  Json last_raw = Json::object();
  std::map<std::string, std::string> barcode_skus;  // barcode -> the SKU of the first row naming it
  std::int64_t created = 0, updated = 0;
  Json skipped = Json::array();  // the values left out with a warning, for the report
};

// The cloud's text columns cannot store a NUL character: a product named with one would be saved here
// and never reach the other tills. A row with one is refused as a typed one is, its cells kept in
// `state` for the report.
void refuse_nul(const csv::Row& header, const csv::Row& cells, std::size_t n, UploadState& state) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (cells[i].find('\0') == std::string::npos) continue;
    if (state.label.find('\0') != std::string::npos) state.label = "Row " + std::to_string(n);
    // The report shows the row; a NUL would vanish from the page, so it is shown as U+2400.
    const auto shown = [](std::string text) {
      for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at))
        text.replace(at, 1, "\xE2\x90\x80");
      return text;
    };
    state.last_raw = Json::object();
    for (std::size_t j = 0; j < header.size(); ++j)
      state.last_raw[shown(header[j])] = shown(j < cells.size() ? cells[j] : "");
    throw text::Said<std::runtime_error>("Text cannot contain a NUL character (column '" +
                             shown(i < header.size() ? header[i] : std::to_string(i + 1)) + "').");
  }
}

// The row's cells by key (trimmed, the empty ones left out) and as the file gave them, by header.
RowCells cells_of(const csv::Row& header, const std::vector<std::string>& keys, const csv::Row& cells) {
  RowCells row;
  for (std::size_t i = 0; i < header.size(); ++i) {
    const std::string v = i < cells.size() ? text::trimmed(cells[i]) : "";
    if (!v.empty()) row.cells[keys[i]] = v;
    row.raw[header[i]] = i < cells.size() ? cells[i] : "";
  }
  return row;
}

// The product the row names: by its SKU, else by its barcode. A barcode that already belongs to
// another product is refused.
std::shared_ptr<Product> product_of_row(orm::Session& session, const std::optional<std::string>& sku,
                                        const std::optional<std::string>& barcode, const Store& store) {
  std::shared_ptr<Product> p;
  if (sku) p = product_by(session, "sku", *sku, store);
  if (!p && barcode) {
    // A barcode already on a product of another SKU is a clash, not a silent change of that SKU.
    p = product_by(session, "barcode", *barcode, store);
    if (p && sku && p->sku && !p->sku->empty())
      throw text::Said<std::runtime_error>("barcode '" + *barcode + "' already belongs to product '" +
                               p->name.value_or("") + "' (SKU " + *p->sku + ")");
  }
  if (p && barcode) {
    auto holder = product_by(session, "barcode", *barcode, store);
    if (holder && holder->uuid != p->uuid)
      throw text::Said<std::runtime_error>("barcode '" + *barcode + "' already belongs to product '" +
                               holder->name.value_or("") + "'");
  }
  return p;
}

// The values a row gives its product, read and checked; its category and supplier found by name or
// made.
struct RowValues {
  std::shared_ptr<Category> category;
  std::shared_ptr<Supplier> supplier;
  std::string unit;
  double quantity = 0, cost = 0, selling = 0;
  int min_level = 0;
  std::optional<int> max_level;
  std::optional<orm::Date> expiry;
  bool active = false;
};
RowValues row_values(orm::Session& session, const RowCells& row, const Store& store,
                     const std::string& label, Json& skipped) {
  RowValues v;
  if (auto c = row.get("category")) v.category = named_or_new<Category>(session, *c, store);
  if (auto s = row.get("supplier")) v.supplier = named_or_new<Supplier>(session, *s, store);
  v.unit = row.get("unit").value_or("Piece");
  v.quantity = cell_number(row, "stock", 0, label);
  v.cost = cell_number(row, "cost_price", 0, label);
  v.selling = cell_number(row, "selling_price", 0, label);
  v.min_level = cell_level(row, "min_stock_level", 5, label);
  // An empty maximum stays "no maximum", so a downloaded template reads back unchanged.
  if (row.get("max_stock_level")) v.max_level = cell_level(row, "max_stock_level", 0, label);
  // A negative price would pay the customer at each sale, for a new product and an existing one.
  if (v.cost < 0) throw text::Said<std::runtime_error>("Cost price cannot be negative");
  if (v.selling < 0) throw text::Said<std::runtime_error>("Selling price cannot be negative");
  if (auto e = row.get("expiry_date")) {
    v.expiry = cell_date(*e);
    if (!v.expiry) {
      const std::string warning = "Invalid date format for " + label + ": " + *e;
      app_log()->warn("{}", warning);
      skipped.push_back({{"row", label},
                         {"message", warning},
                         {"reason", "The expiry date \"" + *e +
                                        "\" is not a date (write it as 2025-12-31 or 31/12/2025): the "
                                        "product was saved without one."}});
    }
  }
  v.active = truthy(row.get("active"));
  return v;
}

// An existing product updated from the row: its stock by `mode`, the values the row gives, and its
// bulk prices replaced by the row's.
StockResult update_product(orm::Session& session, Product& p, const RowCells& row, const RowValues& v,
                           const std::optional<std::string>& sku, const std::optional<std::string>& barcode,
                           const std::string& mode, const std::optional<std::string>& user,
                           const std::string& label, Json& skipped) {
  StockResult stock = existing_stock_step(session, p, mode, v.quantity, v.cost, user);
  if (auto nm = row.get("name")) p.name = nm;
  if (sku) p.sku = sku;
  if (barcode) p.barcode = barcode;
  if (auto d = row.get("description")) p.description = d;
  if (!(mode == "add" && v.quantity > 0) && v.cost > 0) p.cost_price = v.cost;
  if (v.selling > 0) p.selling_price = v.selling;
  p.min_stock_level = v.min_level;
  p.max_stock_level = v.max_level;
  if (auto l = row.get("location")) p.location = l;
  p.expiry_date = v.expiry;
  p.base_unit = v.unit;
  p.active = v.active;
  if (v.category) p.category_uuid = v.category->uuid;
  if (v.supplier) p.supplier_uuid = v.supplier->uuid;
  // A removed unit stays in the session as its row's soft delete: it is let go of with the row's records.
  for (const auto& b : session.query<BulkPrice>().where("product_uuid = :p", {{"p", p.uuid}}).all()) {
    session.remove(b);
    stock.written.push_back(b);
  }
  session.flush();
  add_row_bulk_prices(session, row, p, p.cost_price.value_or(0.0), label, false, skipped);
  return stock;
}

// A new product made from the row, with its initial stock (a negative one recorded as missing stock)
// and its bulk prices.
std::shared_ptr<Product> create_product(orm::Session& session, const RowCells& row, const RowValues& v,
                                        const std::optional<std::string>& sku,
                                        const std::optional<std::string>& barcode,
                                        const std::optional<std::string>& user, const std::string& label,
                                        StockResult& stock, Json& skipped) {
  auto p = std::make_shared<Product>();
  p->name = row.get("name");
  p->sku = sku;
  p->barcode = barcode;
  p->description = row.get("description");
  p->location = row.get("location");
  p->cost_price = v.cost;
  p->selling_price = v.selling;
  p->min_stock_level = v.min_level;
  p->max_stock_level = v.max_level;
  p->expiry_date = v.expiry;
  p->base_unit = v.unit;
  p->active = v.active;
  if (v.category) p->category_uuid = v.category->uuid;
  if (v.supplier) p->supplier_uuid = v.supplier->uuid;
  session.add(p);
  session.flush();
  if (v.quantity > 0) {
    models::MovementRef ref;
    ref.reference_type = "csv_upload";
    ref.notes = "Initial stock from CSV: " + stock::general(v.quantity) + " units";
    ref.created_by = user;
    auto m = p->add_stock_movement(session, v.quantity, "initial", ref);
    stock.written.push_back(m);
    stock.applied_change = v.quantity;
    stock.new_stock = m->current_stock.value_or(v.quantity);
  } else if (v.quantity < 0) {
    // A new product has nothing to take: its stock stays 0 and the shortfall is missing stock.
    stock.missing_quantity = record_import_shortfall(
        session, *p, -v.quantity, "Initial negative stock from CSV: " + stock::general(v.quantity), user, stock);
  }
  add_row_bulk_prices(session, row, *p, v.cost, label, true, skipped);
  return p;
}

// One row of the upload (row `n` of the file) applied in the open write turn and entered in the change
// log; what is wrong with it throws, with `state` saying which row it was.
void import_row(orm::Session& session, const Actor& actor, const std::string& mode, const csv::Row& header,
                const std::vector<std::string>& keys, const csv::Row& cells, std::size_t n,
                UploadState& state, UploadResult& out) {
  const Store& store = actor.store_uuid;
  std::vector<std::pair<std::string, std::string>> exact;
  for (std::size_t i = 0; i < header.size(); ++i)
    exact.emplace_back(header[i], i < cells.size() ? cells[i] : "");
  state.label = label_of(exact, n);
  refuse_nul(header, cells, n, state);
  const RowCells row = cells_of(header, keys, cells);
  state.last_raw = row.raw;
  if (cells.size() > header.size())
    throw text::Said<std::runtime_error>("the row has " + std::to_string(cells.size()) + " cells but the header has " +
                             std::to_string(header.size()));
  const std::string& label = state.label;
  // A SKU named again updates the product its first row made or found (that row is flushed, so the
  // look-up below finds it); a barcode named again must come with the same SKU.
  const auto sku = row.get("sku"), barcode = row.get("barcode");
  if (barcode) {
    const auto [seen, first] = state.barcode_skus.try_emplace(*barcode, sku.value_or(""));
    if (!first && (!sku || seen->second != *sku))
      throw text::Said<std::runtime_error>("barcode '" + *barcode + "' appears twice in the file");
  }
  std::shared_ptr<Product> p = product_of_row(session, sku, barcode, store);
  if (!p && !row.get("name"))
    throw text::Said<std::runtime_error>("Product name is required for new products in " + label);
  const RowValues values = row_values(session, row, store, label, state.skipped);

  StockResult stock;
  const bool is_new = !p;
  if (p) {
    stock = update_product(session, *p, row, values, sku, barcode, mode, actor.user_uuid, label, state.skipped);
  } else {
    p = create_product(session, row, values, sku, barcode, actor.user_uuid, label, stock, state.skipped);
  }
  // Once the row's records are written the session need not track them, nor the outbox rows they
  // queued, any longer: every later row's statements stay as quick as the first row's on a file of
  // thousands of rows. The next row finds them again by query.
  stock.written.push_back(p);
  flush_and_let_go(session, stock.written);
  Json details =
      is_new ? Json{{"initial_stock", stock.applied_change}, {"missing_quantity", stock.missing_quantity}}
             : Json{{"stock_adjustment", stock.applied_change}, {"missing_quantity", stock.missing_quantity}};
  out.change_log.push_back({{"row", label},
                            {"action", is_new ? "created" : "updated"},
                            {"sku", p->sku.value_or("")},
                            {"name", p->name.value_or("")},
                            {"details", details},
                            {"raw", row.raw},
                            {"timestamp", iso_now()}});
  ++(is_new ? state.created : state.updated);
}

// The report of an upload that failed at `state`'s row: nothing of it was kept.
void report_failure(UploadResult& out, const UploadState& state, const std::exception& e) {
  app_log()->error("Product upload failed at {}: {}", state.label, e.what());
  out.ok = false;
  // The person reads our sentence; the database's or a library's wording stays in the log.
  const std::string reason = text::shown_text(e, "the row could not be saved.");
  out.message = "Upload failed at " + state.label + ". No products were added or updated. Error: " + reason;
  out.change_log = Json::array({{{"row", state.label},
                                 {"action", "error"},
                                 {"sku", ""},
                                 {"name", ""},
                                 {"error", reason},
                                 {"details", {{"reason", reason}}},
                                 {"raw", state.last_raw},
                                 {"timestamp", iso_now()}}});
  out.summary = {{"created", 0}, {"updated", 0}, {"errors", 1}, {"total", 1}};
}

void report_success(UploadResult& out, const UploadState& state) {
  out.ok = true;
  out.message = "Product data uploaded successfully.";
  out.skipped = state.skipped;
  out.summary = {{"created", state.created},
                 {"updated", state.updated},
                 {"errors", 0},
                 {"total", static_cast<std::int64_t>(out.change_log.size())}};
}

}  // namespace

UploadResult import_products_csv(orm::Session& session, const Actor& actor, std::string_view text,
                                 const std::string& mode) {
  UploadResult out;
  const std::optional<std::vector<csv::Row>> rows = upload_rows(text, out);
  if (!rows) return out;
  const csv::Row header = rows->front();
  const std::optional<std::vector<std::string>> keys = header_keys(header, out);
  if (!keys) return out;

  UploadState state;
  try {
    // Each row's stock step reads the cache or the ledger and writes from it; a sale between the two
    // would be lost from the result.
    WriteTurn turn(session);
    for (std::size_t n = 1; n < rows->size(); ++n)
      import_row(session, actor, mode, header, *keys, (*rows)[n], n, state, out);
    turn.commit();
  } catch (const std::exception& e) {
    // The turn has rolled the whole file back as it went out of scope.
    report_failure(out, state, e);
    return out;
  }
  report_success(out, state);
  return out;
}

}  // namespace kov::services::catalogue
