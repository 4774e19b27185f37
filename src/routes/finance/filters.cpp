/*
 * Turns the JSON values that templates hand over into colour class names and written amounts. Both
 * colour lookups keep a fixed table, built on first use, and share one helper that does the search
 * and supplies the fallback. An amount is first reduced to a number; the digits are then written
 * by the general filter in kov::filters, and only the sign is dealt with here.
 */
#include "routes/finance/filters.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>

#include "filters/filters.h"
#include "platform/text/text.h"

namespace kov::routes::finance {
namespace {

std::string color_in(const std::map<std::string, std::string, std::less<>>& colors,
                     const nlohmann::json& key) {
  // Tested first because get_ref throws on a value that is not a string, while a null category
  // must still get a colour.
  if (!key.is_string()) return "primary";
  const auto found = colors.find(key.get_ref<const std::string&>());
  return found == colors.end() ? "primary" : found->second;
}

}  // namespace

std::string get_category_color(const nlohmann::json& category_name) {
  static const std::map<std::string, std::string, std::less<>> colors = {
      {"In-Shop Expenses", "primary"}, {"Bills & Utilities", "success"},
      {"Salary & Wages", "warning"},   {"Rent & Property", "info"},
      {"Purchases Related", "danger"}, {"Marketing & Advertising", "secondary"},
      {"Uncategorized", "dark"}};
  return color_in(colors, category_name);
}

std::string get_asset_category_color(const nlohmann::json& category) {
  static const std::map<std::string, std::string, std::less<>> colors = {
      {"Property & Buildings", "primary"},
      {"Equipment & Machinery", "success"},
      {"Vehicles", "warning"},
      {"Furniture & Fixtures", "info"},
      {"Computer & Technology", "secondary"},
      {"Inventory", "danger"},
      {"Other Assets", "light"},
      {"Uncategorized", "dark"}};
  return color_in(colors, category);
}

nlohmann::json format_currency(const nlohmann::json& value) {
  std::optional<double> number;
  if (value.is_boolean())
    number = value.get<bool>() ? 1.0 : 0.0;
  else if (value.is_number())
    number = value.get<double>();
  else if (value.is_string())
    number = text::parse_decimal(value.get_ref<const std::string&>());
  // Null, lists, objects and unreadable text leave the number empty. NaN and infinity stop here
  // too, so the template gets back the value it passed.
  if (!number || !std::isfinite(*number)) return value;
  // Negative zero is not below 0, so it gets no parentheses.
  if (*number < 0) return "(" + kov::filters::format_currency(std::fabs(*number)) + ")";
  return kov::filters::format_currency(*number);
}

}  // namespace kov::routes::finance
