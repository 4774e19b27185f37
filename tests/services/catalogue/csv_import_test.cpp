// The CSV upload (all or nothing) and its stock effects, and the upload template, called without a
// server.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/csv/csv.h"
#include "services/catalogue/bulk_prices.h"
#include "services/catalogue/catalogue_test.h"
#include "services/catalogue/csv_files.h"
#include "services/catalogue/upload_rows.h"
#include "support/log_capture.h"

namespace kov::testing {
namespace {

using models::BulkPrice;
using models::Category;
using models::MissingStock;
using models::Product;
using models::StockMovement;
using services::catalogue::UploadResult;
using Json = nlohmann::json;

// Uploads product files as text and checks what they leave in the catalogue, the stock ledger, the
// bulk prices and the outbox. Each import runs in a session of its own and the checks open
// another, so they read what was stored. Most tests place a good row before the interesting one,
// because a file goes in whole or not at all. Stock has two figures that are checked apart: the
// product's cached value and the sum of its movements. The last test closes the circle by
// importing the template that the service itself writes.
class CsvImport : public CatalogueTest {
 protected:
  // Opens and drops its own session, so nothing an import leaves in memory can reach the checks.
  // The default mode updates products and leaves the stock of existing ones alone.
  UploadResult import(const std::string& text, const std::string& mode = "update") {
    auto s = open_session();
    return services::catalogue::import_products_csv(*s, actor(), text, mode);
  }
  std::int64_t count_products() {
    auto s = open_session();
    return count<Product>(*s);
  }
  std::int64_t count_movements() {
    auto s = open_session();
    return count<StockMovement>(*s);
  }
};

TEST_F(CsvImport, AwkwardFilesAreReadOrRefusedWholeWithTheRowsLabel) {
  // Valid on its own. Placed before a faulty row, it shows whether a refused file leaves something
  // behind.
  const std::string good = upload_row("Rice", "10", "15", "4", "R1");
  // A case names the start of the message, since the reader's own words may follow it. Faulty rows
  // are reported by their SKU; a row without one is reported by its place among the data rows, so
  // "Row 2" does not count the header.
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string message;  // the start of the flash
  };
  const std::vector<Case> cases = {
      {"quoted comma, quote and line break",
       kUploadHeader + "\r\n" + upload_row("\"Nuts, \"\"big\"\"\nsalted\"", "1", "2", "0", "N1") + "\r\n",
       true, "Product data uploaded successfully."},
      {"byte-order mark and LF", "\xEF\xBB\xBF" + kUploadHeader + "\n" + good + "\n", true,
       "Product data uploaded"},
      {"blank lines are skipped", kUploadHeader + "\n\n" + good + "\n\n", true, "Product data uploaded"},
      {"header only", kUploadHeader + "\n", false, "CSV file is empty or has no headers."},
      {"wrong header", "name,price\nRice,1\n", false,
       "CSV missing headers: cost_price, selling_price, stock, sku"},
      {"not UTF-8", kUploadHeader + "\n" + upload_row("Caf\xE9", "1", "2", "0", "C1") + "\n", false,
       "Error reading CSV file: "},
      {"open quote", kUploadHeader + "\n\"Rice,1\n", false, "Error reading CSV file: "},
      {"non-numeric price",
       kUploadHeader + "\n" + good + "\n" + upload_row("Soap", "abc", "2", "0", "S1") + "\n", false,
       "Upload failed at S1. No products were added or updated. Error: Invalid numeric value in S1"},
      {"negative price", kUploadHeader + "\n" + good + "\n" + upload_row("Soap", "-1", "2", "3", "S1") + "\n",
       false, "Upload failed at S1. No products were added or updated. Error: Cost price cannot be negative"},
      {"non-finite", kUploadHeader + "\n" + good + "\n" + upload_row("Soap", "inf", "2", "0", "S1") + "\n",
       false, "Upload failed at S1."},
      {"duplicate barcode in file",
       kUploadHeader + "\n" + upload_row("A", "1", "2", "0", "A1", "123") + "\n" +
           upload_row("B", "1", "2", "0", "B1", "123") + "\n",
       false,
       "Upload failed at B1. No products were added or updated. Error: barcode '123' appears twice in the "
       "file"},
      {"barcode of another product",
       kUploadHeader + "\n" + upload_row("Oats", "1", "2", "0", "O1", "999") + "\n", false,
       "Upload failed at O1. No products were added or updated. Error: barcode '999' already belongs to "
       "product"},
      {"new product without a name", kUploadHeader + "\n" + good + "\n,,,,,,,,,,,,,,,,,,,,,,,,\n", false,
       "Upload failed at Row 2. No products were added or updated. Error: Product name is required for new "
       "products in Row 2"},
      {"too many cells",
       kUploadHeader + "\n" + good + "\n" + upload_row("Soap", "1", "2", "0", "S1") + ",extra\n", false,
       "Upload failed at S1."},
  };
  // Holds barcode 999 for the case in which a file claims the barcode of another product. The
  // cleanup after each case spares it.
  services::catalogue::ProductForm old;
  old.barcode = "999";
  make_product("OLD", "2", old);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, so a refusal is measured against the state just before its import.
    const std::int64_t before = count_products();
    auto result = import(c.text);
    EXPECT_EQ(result.ok, c.ok);
    // Finding the text at position 0 means that the message starts with it.
    EXPECT_EQ(result.message.rfind(c.message, 0), 0u) << result.message;
    if (!c.ok) {
      EXPECT_EQ(count_products(), before) << "the catalogue stays as it was";
      // Where a refused file has a change log at all, it holds the one error entry and no entries
      // for the good rows before it.
      if (!result.change_log.empty()) {
        ASSERT_EQ(result.change_log.size(), 1u);
        EXPECT_EQ(result.change_log[0]["action"], "error");
        EXPECT_EQ(result.summary["errors"], 1);
      }
    }
    auto s = open_session();
    // Takes each case's rows away again. The order matters: the movements are picked through their
    // products, so they must go while those products still exist, and the categories and suppliers
    // go after the products that may refer to them.
    for (const char* sql :
         {"DELETE FROM stock_movement WHERE product_uuid IN (SELECT uuid FROM product WHERE sku != 'OLD')",
          "DELETE FROM bulk_price", "DELETE FROM product WHERE sku != 'OLD'", "DELETE FROM category",
          "DELETE FROM supplier"})
      s->execute(sql);
    s->commit();
  }
  auto s = open_session();
  EXPECT_EQ(count<Category>(*s), 0);
}

// The 19 cells after the barcode: the two thresholds, the three bulk groups (name, quantity, price) and
// the expiry date, every other cell empty.
std::string levels_and_bulk(const std::string& min, const std::string& max,
                            const std::vector<std::string>& bulk = {}, const std::string& expiry = "") {
  // The first comma ends the barcode cell. Counted from 0, the minimum then lands in cell 8, the
  // maximum in 9, the expiry date in 13 and the bulk groups in 16 to 24, which makes a row of 25
  // cells.
  std::string t = ",,," + min + "," + max + ",,,," + expiry + ",,";
  // Groups that were not given become empty cells, so the row keeps its full width however few
  // values are passed.
  for (std::size_t i = 0; i < 9; ++i) t += "," + (i < bulk.size() ? bulk[i] : std::string());
  return t;
}

TEST_F(CsvImport, UnusableBulkGroupsAndDatesAreSkippedAndListedAndNegativePricesRefused) {
  services::catalogue::ProductForm old;
  // A cost of 4 makes the cost of a bulk unit easy to trace: a box of 6 has to come out at 24.
  old.cost_price = "4";
  const std::string old_uuid = make_product("OLD", "0", old);
  // The generated comparison lets whole lists of units be compared at once. It is exact, which
  // suits the whole numbers used in the cases.
  struct Unit {
    std::string name;
    double quantity, price, cost;
    bool operator==(const Unit&) const = default;
  };
  // The defaults let a case stop after the members it cares about. With the threshold cells empty,
  // a minimum of 5 and no maximum are expected.
  struct Case {
    const char* name;
    std::string row;                    // one data row, of a new product N1 or of OLD
    std::string refusal{};                // the flash of a refused file; empty when it imports
    // What was left out: each the warning logged and the report's line of it ("label: reason"), in order.
    std::vector<std::pair<std::string, std::string>> skips{};
    std::vector<Unit> units{};            // the product's bulk prices after the import
    int min_level = 5;
    std::optional<int> max_level{};
  };
  // The cost of a bulk unit is derived as quantity times this cost: a crate of 24 costs 72, a box
  // of 12 costs 36.
  const std::string cost3 = "3";
  // Quantities lose their fraction before they are judged: 2.9 becomes 2 and is kept at a cost of
  // 6, while 0.9 becomes 0 and is skipped as less than 1. A group without a quantity is passed
  // over silently, while unusable text is reported. An unusable group or date costs the product
  // that detail and nothing more, but a negative cost or selling price refuses the whole file.
  // Thresholds are cut toward zero too, so -2.5 becomes -2 and -3.7 becomes -3.
  const std::vector<Case> cases = {
      {"text in a quantity",
       upload_row("New", cost3, "5", "0", "N1", "",
                  levels_and_bulk("", "", {"Box", "two", "30", "Crate", "24", "50"})),
       "",
       {{"Invalid bulk price data for new product N1, bulk unit 1",
         "N1: Bulk unit 1 (Box) was skipped: the quantity \"two\" is not a number."}},
       {{"Crate", 24, 50, 72}}},
      {"text in a price",
       upload_row("New", cost3, "5", "0", "N1", "", levels_and_bulk("", "", {"Box", "12", "thirty"})),
       "",
       {{"Invalid bulk price data for new product N1, bulk unit 1",
         "N1: Bulk unit 1 (Box) was skipped: the price \"thirty\" is not a number."}},
       {}},
      {"text in the third group",
       upload_row("New", cost3, "5", "0", "N1", "",
                  levels_and_bulk("", "", {"Box", "12", "30", "", "", "", "Sack", "12x", "90"})),
       "",
       {{"Invalid bulk price data for new product N1, bulk unit 3",
         "N1: Bulk unit 3 (Sack) was skipped: the quantity \"12x\" is not a number."}},
       {{"Box", 12, 30, 36}}},
      {"a name alone is no group",
       upload_row("New", cost3, "5", "0", "N1", "", levels_and_bulk("", "", {"Box", "", "30"})),
       "",
       {},
       {}},
      {"negative quantity",
       upload_row("New", cost3, "5", "0", "N1", "", levels_and_bulk("", "", {"Box", "-12", "30"})),
       "",
       {{"Invalid bulk price data for new product N1, bulk unit 1",
         "N1: Bulk unit 1 (Box) was skipped: the quantity \"-12\" is less than 1."}},
       {}},
      {"quantity truncated to 0",
       upload_row("New", cost3, "5", "0", "N1", "",
                  levels_and_bulk("", "", {"Box", "0.9", "30", "Pair", "1.9", "9"})),
       "",
       {{"Invalid bulk price data for new product N1, bulk unit 1",
         "N1: Bulk unit 1 (Box) was skipped: the quantity \"0.9\" is less than 1."}},
       {{"Pair", 1, 9, 3}}},
      {"fractional quantity truncated",
       upload_row("New", cost3, "5", "0", "N1", "", levels_and_bulk("", "", {"Box", "2.9", "10"})),
       "",
       {},
       {{"Box", 2, 10, 6}}},
      {"negative bulk price",
       upload_row("New", cost3, "5", "0", "N1", "", levels_and_bulk("", "", {"Box", "12", "-30"})),
       "",
       {{"Invalid bulk price data for new product N1, bulk unit 1",
         "N1: Bulk unit 1 (Box) was skipped: the price \"-30\" is negative."}},
       {}},
      {"existing product",
       upload_row("", "", "", "0", "OLD", "",
                  levels_and_bulk("", "", {"Box", "6", "40", "Bag", "none", "9"})),
       "",
       {{"Invalid bulk price data for OLD, bulk unit 2",
         "OLD: Bulk unit 2 (Bag) was skipped: the quantity \"none\" is not a number."}},
       {{"Box", 6, 40, 24}}},
      {"an unreadable expiry date, with an unusable group",
       upload_row("New", cost3, "5", "0", "N1", "",
                  levels_and_bulk("", "", {"Box", "12", "30", "Tin", "6", "lots"}, "30/02/2025")),
       "",
       {{"Invalid date format for N1: 30/02/2025",
         "N1: The expiry date \"30/02/2025\" is not a date (write it as 2025-12-31 or 31/12/2025): the "
         "product was saved without one."},
        {"Invalid bulk price data for new product N1, bulk unit 2",
         "N1: Bulk unit 2 (Tin) was skipped: the price \"lots\" is not a number."}},
       {{"Box", 12, 30, 36}}},
      {"negative thresholds truncate toward zero",
       upload_row("New", cost3, "5", "0", "N1", "", levels_and_bulk("-2.5", "-3.7")),
       "",
       {},
       {},
       -2,
       -3},
      {"thresholds truncate",
       upload_row("New", cost3, "5", "0", "N1", "", levels_and_bulk("3.7", "12.000")),
       "",
       {},
       {},
       3,
       12},
      {"negative cost, new product", upload_row("New", "-1", "5", "0", "N1"),
       "Upload failed at N1. No products were added or updated. Error: Cost price cannot be negative"},
      {"negative selling price, new product", upload_row("New", "1", "-0.01", "0", "N1"),
       "Upload failed at N1. No products were added or updated. Error: Selling price cannot be negative"},
      {"negative cost, existing product", upload_row("", "-4", "", "0", "OLD"),
       "Upload failed at OLD. No products were added or updated. Error: Cost price cannot be negative"},
      {"negative selling price, existing product", upload_row("", "", "-15", "0", "OLD"),
       "Upload failed at OLD. No products were added or updated. Error: Selling price cannot be negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Every case starts from OLD alone with one unit, which an update replaces.
      auto s = open_session();
      // The movements are found through their products, so they are deleted before them.
      for (const char* sql :
           {"DELETE FROM bulk_price",
            "DELETE FROM stock_movement WHERE product_uuid IN (SELECT uuid FROM product WHERE sku != 'OLD')",
            "DELETE FROM product WHERE sku != 'OLD'"})
        s->execute(sql);
      // None of the cases expects this unit after a successful import. A refused file must leave
      // it as it is, which the count at the end checks.
      auto unit = std::make_shared<BulkPrice>();
      unit->product_uuid = old_uuid;
      unit->unit_name = "Old box";
      unit->quantity_per_unit = 2.0;
      unit->selling_price = 25.0;
      unit->cost_price = 8.0;
      unit->active = true;
      s->add(unit);
      s->commit();
    }
    // The commas on both sides make this match a whole cell, which tells a row for the existing
    // product from one for N1.
    const bool is_old = c.row.find(",OLD,") != std::string::npos;
    // Set up before the import so that the warnings logged during it are captured.
    LogCapture log("app");
    // The leading product is the witness for all or nothing: it must be there after a success and
    // absent after a refusal.
    auto result =
        import(kUploadHeader + "\n" + upload_row("Lead", "1", "2", "0", "LEAD") + "\n" + c.row + "\n");
    std::vector<std::string> warned, expected_warnings, listed, expected_lines;
    // Collects the warnings about bulk groups and dates, in the order logged, and ignores other
    // lines.
    for (const auto& line : log.lines())
      if (line.level == spdlog::level::warn && (line.text.rfind("Invalid bulk price data", 0) == 0 ||
                                                line.text.rfind("Invalid date format", 0) == 0))
        warned.push_back(line.text);
    for (const auto& [warning, line] : c.skips) {
      expected_warnings.push_back(warning);
      // A refused file is expected to list nothing as skipped, because no product was saved from
      // which something could have been left out.
      if (c.refusal.empty()) expected_lines.push_back(line);
    }
    EXPECT_EQ(warned, expected_warnings);
    // The report lists what was left out (nothing after a refusal: nothing was kept), each with the
    // warning it logged, and counts none of it as an error.
    for (const auto& skip : result.skipped) {
      listed.push_back(skip["row"].get<std::string>() + ": " + skip["reason"].get<std::string>());
      // The message in the report must be one of the logged warnings, word for word, and must have
      // been logged once.
      EXPECT_EQ(std::count(warned.begin(), warned.end(), skip["message"].get<std::string>()), 1);
    }
    EXPECT_EQ(listed, expected_lines);
    if (c.refusal.empty()) {
      // Something left out is not an error, so an import with skipped groups still counts none.
      EXPECT_EQ(result.summary["errors"], 0);
    }
    auto s = open_session();
    std::vector<Unit> units;
    if (c.refusal.empty()) {
      ASSERT_TRUE(result.ok) << result.message;
      EXPECT_TRUE(by_sku(*s, "LEAD")) << "the row before goes in";
      auto p = by_sku(*s, is_old ? "OLD" : "N1");
      ASSERT_TRUE(p);
      EXPECT_EQ(p->min_stock_level, c.min_level);
      EXPECT_EQ(p->max_stock_level, c.max_level);
      // Replaced units may remain as rows marked deleted, so these are filtered out; a null mark
      // counts as live. The order by name matches the sorting of the expected units below.
      for (const auto& b : s->query<BulkPrice>()
                               .where("product_uuid = :p AND COALESCE(deleted, 0) = 0", {{"p", p->uuid}})
                               .order_by("unit_name")
                               .all())
        units.push_back({b->unit_name.value_or(""), b->quantity_per_unit.value_or(0),
                         b->selling_price.value_or(0), b->cost_price.value_or(0)});
      // Sorted in a copy, because the case is constant and lists its units in the order of the
      // file's cells.
      auto expected = c.units;
      std::sort(expected.begin(), expected.end(),
                [](const Unit& a, const Unit& b) { return a.name < b.name; });
      EXPECT_EQ(units, expected);
    } else {
      EXPECT_FALSE(result.ok);
      EXPECT_EQ(result.message, c.refusal);
      // The log holds the failing row alone; the leading row, which was fine, is not reported as
      // created.
      ASSERT_EQ(result.change_log.size(), 1u);
      EXPECT_EQ(result.change_log[0]["row"], is_old ? "OLD" : "N1");
      EXPECT_FALSE(by_sku(*s, "LEAD")) << "nothing of the file is kept";
      auto p = by_sku(*s, "OLD");
      // The cost and selling price the product was made with are still there, so the refused row
      // changed neither.
      EXPECT_DOUBLE_EQ(p->cost_price.value_or(0), 4.0);
      EXPECT_DOUBLE_EQ(p->selling_price.value_or(0), 15.0);
      EXPECT_EQ(s->query<BulkPrice>().where("COALESCE(deleted, 0) = 0").count(), 1) << "the old unit stays";
    }
  }
}

TEST_F(CsvImport, StockEffectsFollowTheMode) {
  // A cost of 100 gives the averaging case below round numbers.
  services::catalogue::ProductForm costly;
  costly.cost_price = "100";
  const std::string uuid = make_product("RICE", "10", costly);
  {
    // The cache drifts from the ledger (8 against 10).
    auto s = open_session();
    s->execute("UPDATE product SET stock = 8 WHERE uuid = :u", {{"u", uuid}});
    s->commit();
  }
  struct Case {
    const char* mode;
    std::string stock, cost;
    double stock_after, ledger_after, cost_after;
    std::string movement;  // type of the new movement, empty for none
  };
  // The cases build on each other, each starting from the stock and cost the one before left.
  // Replacing with 12 measures against the ledger's 10, books 2 and brings both figures to 12.
  // Adding 12 at 120 to 12 at 100 averages the cost to (1200 + 1440) / 24 = 110. Adding nothing at
  // 90 books no movement but takes the new cost, while a cost of 0 leaves the old one. "Replace"
  // with a capital letter changes no stock, so the mode is matched exactly.
  const std::vector<Case> cases = {
      {"update", "50", "0", 8, 10, 100, ""},
      {"Replace", "50", "0", 8, 10, 100, ""},
      {"replace", "12", "0", 12, 12, 100, "reconciliation"},
      {"add", "12", "120", 24, 24, 110, "csv_adjustment"},
      {"add", "0", "90", 24, 24, 90, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.stock);
    const std::int64_t before = count_movements();
    auto result =
        import(kUploadHeader + "\n" + upload_row("Rice", c.cost, "150", c.stock, "RICE") + "\n", c.mode);
    ASSERT_TRUE(result.ok) << result.message;
    auto s = open_session();
    auto p = s->get<Product>(orm::Value(uuid));
    // The cached stock and the sum of the movements are checked apart, since the first two cases
    // must leave their difference of 2 alone.
    EXPECT_DOUBLE_EQ(p->stock, c.stock_after);
    EXPECT_DOUBLE_EQ(p->calculate_stock_from_movements(*s), c.ledger_after);
    EXPECT_NEAR(p->cost_price.value_or(0), c.cost_after, 1e-9);
    // Ordered by time, so that the last entry is the movement this case added.
    auto moves = s->query<StockMovement>().order_by("created_at").all();
    EXPECT_EQ(static_cast<std::int64_t>(moves.size()), before + (c.movement.empty() ? 0 : 1));
    if (!c.movement.empty()) {
      EXPECT_EQ(moves.back()->movement_type, c.movement);
    }
  }
  // A new product gets its opening stock even in a mode that is neither add nor replace.
  auto created = import(kUploadHeader + "\n" + upload_row("Soap", "2", "3", "5", "SOAP") + "\n", "none");
  ASSERT_TRUE(created.ok);
  EXPECT_EQ(created.change_log[0]["action"], "created");
  EXPECT_DOUBLE_EQ(created.change_log[0]["details"]["initial_stock"].get<double>(), 5.0);
  auto s = open_session();
  auto soap = by_sku(*s, "SOAP");
  EXPECT_DOUBLE_EQ(soap->stock, 5.0);
  // The opening stock goes through the ledger as a movement instead of being set on the product
  // alone.
  auto m = s->query<StockMovement>().where("product_uuid = :p", {{"p", soap->uuid}}).one();
  EXPECT_EQ(m->notes, "Initial stock from CSV: 5 units");
  EXPECT_EQ(m->created_by, kActorUser) << "the actor is the creator of the movements";
}

TEST_F(CsvImport, ASkuNamedAgainUpdatesTheProductItsFirstRowCreated) {
  // Both rows carry the same SKU and barcode. The repeated barcode is no clash here, because it
  // belongs to the same product both times.
  auto result = import(kUploadHeader + "\n" + upload_row("Rice", "10", "15", "4", "R1", "555") + "\n" +
                       upload_row("Rice 5kg", "12", "18", "9", "R1", "555") + "\n");
  ASSERT_TRUE(result.ok) << result.message;
  // The total counts rows, not products: one created and one updated make 2, although the
  // catalogue gains a single product.
  EXPECT_EQ(result.summary, (Json{{"created", 1}, {"updated", 1}, {"errors", 0}, {"total", 2}}));
  EXPECT_EQ(result.change_log[1]["action"], "updated");
  EXPECT_EQ(count_products(), 1);
  auto s = open_session();
  auto p = by_sku(*s, "R1");
  EXPECT_EQ(p->name, "Rice 5kg");
  EXPECT_DOUBLE_EQ(p->selling_price.value_or(0), 18.0);
  EXPECT_DOUBLE_EQ(p->stock, 4.0) << "mode update leaves the stock the first row gave";
}

// The rows of one file build on each other (a replacing row reads the ledger an earlier row wrote, a
// category an earlier row made is found again), every change keeps its outbox row, and a file that
// fails at its last row leaves nothing of any row behind.
TEST_F(CsvImport, LaterRowsSeeEarlierOnesAndAFailedFileKeepsNothing) {
  const auto row = [](const std::string& name, const std::string& stock, const std::string& sku) {
    // Six commas after the barcode put the category into cell 11, counted from 0, and the 13 after
    // it fill the row up to 25 cells.
    return upload_row(name, "2", "3", stock, sku, "", ",,,,,,Dry,,,,,,,,,,,,,") + "\n";
  };
  // The same SKU comes three times with 5, 8 and 6 units. In this mode each figure is the stock to
  // reach, not an amount to add.
  auto result = import(kUploadHeader + "\n" + row("Beans", "5", "A1") + row("Beans", "8", "A1") +
                           row("Peas", "4", "B1") + row("Beans", "6", "A1"),
                       "replace");
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.summary, (Json{{"created", 2}, {"updated", 2}, {"errors", 0}, {"total", 4}}));
  // Counts the movements that have no outbox row pointing at them; such a movement would have
  // nothing queued for it.
  const auto unqueued = [this] {
    return open_session()
        ->execute("SELECT COUNT(*) FROM stock_movement m WHERE NOT EXISTS (SELECT 1 FROM operation_log o "
                  "WHERE o.record_uuid = m.uuid)")
        .at(0)
        .at(0)
        .as_integer();
  };
  const auto outbox_rows = [this] {
    return open_session()->execute("SELECT COUNT(*) FROM operation_log").at(0).at(0).as_integer();
  };
  {
    auto s = open_session();
    auto beans = by_sku(*s, "A1");
    EXPECT_DOUBLE_EQ(beans->stock, 6.0);
    EXPECT_DOUBLE_EQ(beans->calculate_stock_from_movements(*s), 6.0);
    std::vector<double> moves;
    // Movements of one file can share a creation time, so the row number settles their order by
    // insertion.
    for (const auto& m : s->query<StockMovement>()
                             .where("product_uuid = :p", {{"p", beans->uuid}})
                             .order_by("created_at, rowid")
                             .all())
      moves.push_back(*m->quantity);
    // The opening 5, then 8 - 5 = 3, then 6 - 8 = -2. The later differences come out right because
    // each row sees the movements of the rows before it.
    EXPECT_EQ(moves, (std::vector<double>{5.0, 3.0, -2.0}));
    EXPECT_EQ(s->query<Category>().where("name = 'Dry'").count(), 1);
    // Both products point at the single category, which the first row created and the later ones
    // found.
    EXPECT_EQ(by_sku(*s, "B1")->category_uuid, beans->category_uuid);
    EXPECT_EQ(s->execute("SELECT COUNT(*) FROM operation_log WHERE record_uuid = :p", {{"p", beans->uuid}})
                  .at(0)
                  .at(0)
                  .as_integer(),
              1)
        << "the product's changes wait in one outbox row";
  }
  EXPECT_EQ(unqueued(), 0);

  // Taken after the successful file, so the failed one has to leave exactly these numbers.
  const std::int64_t movements_before = count_movements(), outbox_before = outbox_rows();
  // The first row would change a product and the second would create one. The third fails on its
  // cost, so both have to be undone, along with their movements and outbox rows.
  auto failed = import(kUploadHeader + "\n" + row("Beans", "20", "A1") + row("Lentils", "7", "C1") +
                           upload_row("Rice", "abc", "3", "1", "D1") + "\n",
                       "replace");
  EXPECT_FALSE(failed.ok);
  auto s = open_session();
  EXPECT_DOUBLE_EQ(by_sku(*s, "A1")->stock, 6.0);
  EXPECT_FALSE(by_sku(*s, "C1"));
  EXPECT_EQ(count_movements(), movements_before);
  EXPECT_EQ(outbox_rows(), outbox_before);
}

TEST_F(CsvImport, NegativeStockIsTakenFromWhatThereIsAndRecordedMissing) {
  make_product("OLD", "2");
  struct Case {
    const char* name;
    std::string row, mode;
    bool is_new;
    double change, missing, stock_after;
    std::int64_t movements_added;
  };
  // A new product has nothing to take from, so -2 changes no stock, books no movement and is
  // recorded as missing. The product holding 2 gives up those 2 in one movement and ends at 0, not
  // below it.
  const std::vector<Case> cases = {
      {"new product", upload_row("Soap", "1", "2", "-2", "S1"), "none", true, 0.0, 2.0, 0.0, 0},
      {"add to a product holding 2", upload_row("Old", "1", "2", "-3", "OLD"), "add", false, -2.0, 3.0, 0.0,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t before = count_movements();
    auto result = import(kUploadHeader + "\n" + c.row + "\n", c.mode);
    ASSERT_TRUE(result.ok) << result.message;
    // The import has a single data row, so its details are in the first entry.
    const Json& details = result.change_log[0]["details"];
    // A created product reports its opening stock, an existing one its adjustment, so the member
    // to read depends on the case.
    EXPECT_DOUBLE_EQ(details[c.is_new ? "initial_stock" : "stock_adjustment"].get<double>(), c.change);
    EXPECT_DOUBLE_EQ(details["missing_quantity"].get<double>(), c.missing);
    auto s = open_session();
    auto p = by_sku(*s, c.is_new ? "S1" : "OLD");
    EXPECT_DOUBLE_EQ(p->stock, c.stock_after);
    EXPECT_EQ(count<StockMovement>(*s), before + c.movements_added);
    auto missing = s->query<MissingStock>().where("product_uuid = :p", {{"p", p->uuid}}).one();
    EXPECT_EQ(missing->source_type, "csv_import");
    EXPECT_DOUBLE_EQ(missing->missing_quantity.value_or(0), c.missing);
    EXPECT_EQ(missing->store_uuid, kStore);
    // The product carries the missing quantity as well as the separate record, and the two must
    // agree.
    EXPECT_DOUBLE_EQ(p->missing_quantity, c.missing);
  }
  // The one case the stock cannot cover.
  auto refused = import(kUploadHeader + "\n" + upload_row("Old", "1", "2", "-1", "OLD") + "\n", "replace");
  EXPECT_FALSE(refused.ok);
  // Replacing asks for a stock of -1, which cannot be reached. Unlike the adding case, this
  // refuses the file instead of recording something missing.
  EXPECT_NE(refused.message.find("Insufficient stock"), std::string::npos) << refused.message;
}

TEST_F(CsvImport, RowsFindOnlyTheActorsStore) {
  {
    // A product of another store holding the SKU the file names.
    auto p = add_product("R1");
    // The product is made in the actor's store and then moved, so the SKU exists in the database
    // but outside the store the import may search.
    p->store_uuid = kOtherStore;
    session().commit();
  }
  auto result = import(kUploadHeader + "\n" + upload_row("Rice", "10", "15", "4", "R1") + "\n");
  ASSERT_FALSE(result.ok) << "a new product with that SKU clashes rather than changing the other store's";
  auto s = open_session();
  auto other = by_sku(*s, "R1");
  // The name is still the one the product was made with, not the "Rice" of the file, and no stock
  // was added to it.
  EXPECT_EQ(other->name, "Rice R1");
  EXPECT_DOUBLE_EQ(other->stock, 0.0);
}

TEST_F(CsvImport, TheTemplateReadsBackUnchanged) {
  {
    auto s = open_session();
    auto c = std::make_shared<Category>();
    c->name = "Grains";
    s->add(c);
    s->commit();
  }
  services::catalogue::ProductForm rice_form;
  // The comma in the name forces the template to quote the cell, and the reader to undo it.
  rice_form.name = "Rice, long";
  rice_form.expiry_date = "2025-12-31";
  const std::string rice = make_product("RICE", "7", rice_form);
  {
    auto s = open_session();
    services::catalogue::BulkPriceForm sack;
    sack.unit_name = "Sack";
    sack.quantity_per_unit = "25";
    sack.selling_price = "300";
    sack.cost_price = "250";
    // Saved by the catalogue's own operation, so the template starts from a unit made the usual
    // way.
    ASSERT_TRUE(services::catalogue::save_bulk_price(*s, actor().store_uuid, rice, sack).ok());
  }
  std::string file;
  {
    auto s = open_session();
    file = services::catalogue::product_template_csv(*s, actor().store_uuid);
  }
  const auto rows = csv::parse(file);
  // The header and one row for the one product.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], services::catalogue::template_headers());
  // Cells are counted from 0: 3 is the stock, written with three decimals, 9 the maximum, 13 the
  // expiry date and 16 the name of the first bulk unit.
  EXPECT_EQ(rows[1][0], "Rice, long");
  EXPECT_EQ(rows[1][3], "7.000");
  EXPECT_EQ(rows[1][9], "") << "no maximum";
  EXPECT_EQ(rows[1][13], "2025-12-31");
  EXPECT_EQ(rows[1][16], "Sack");

  // The replacing mode is the stricter choice here: the stock cell is put to use, and the 7
  // written out must match the 7 in the ledger.
  auto result = import(file, "replace");
  ASSERT_TRUE(result.ok) << result.message;
  // The SKU in the template leads back to the same product, so the row updates it instead of
  // creating a second one.
  EXPECT_EQ(result.summary["updated"], 1);
  auto s = open_session();
  auto p = by_sku(*s, "RICE");
  EXPECT_DOUBLE_EQ(p->stock, 7.0);
  EXPECT_FALSE(p->max_stock_level.has_value()) << "an empty maximum stays no maximum";
  EXPECT_EQ(orm::format_date(*p->expiry_date), "2025-12-31");
  EXPECT_EQ(p->name, "Rice, long");
  // The difference is 7 - 7 = 0, so the movement of the opening stock remains the single one.
  EXPECT_EQ(count<StockMovement>(*s), 1) << "replace to the same stock records nothing";
  auto units = services::catalogue::live_bulk_prices(*s, rice);
  // The import writes the unit from the file's cells, and there must still be one live unit
  // afterwards, not the old and a new one side by side.
  ASSERT_EQ(units.size(), 1u);
  EXPECT_DOUBLE_EQ(units[0]->quantity_per_unit.value_or(0), 25.0);
}

}  // namespace
}  // namespace kov::testing
