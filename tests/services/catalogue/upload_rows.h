// Upload files for the tests: the template's header line and a data row of it.
#pragma once

#include <string>

namespace kov::testing {

inline const std::string kUploadHeader =
    "name,cost_price,selling_price,stock,sku,barcode,description,msrp,min_stock_level,max_stock_level,"
    "location,category,supplier,expiry_date,unit,active,bulk_unit_name_1,bulk_quantity_in_unit_1,"
    "bulk_price_1,bulk_unit_name_2,bulk_quantity_in_unit_2,bulk_price_2,bulk_unit_name_3,"
    "bulk_quantity_in_unit_3,bulk_price_3";

// A data row: name, cost, price, stock, sku, barcode, and then `tail` (the other 19 cells with their
// leading commas), empty cells when none is given.
inline std::string upload_row(const std::string& name, const std::string& cost, const std::string& price,
                              const std::string& stock, const std::string& sku,
                              const std::string& barcode = "", const std::string& tail = "") {
  std::string r = name + "," + cost + "," + price + "," + stock + "," + sku + "," + barcode;
  return r + (tail.empty() ? ",,,,,,,,,,,,,,,,,,," : tail);
}

}  // namespace kov::testing
