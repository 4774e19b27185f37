/*
 * Turns finance data into what a page shows: category names become colour names and amounts become
 * currency text. The two colour functions each hold their own table and share one lookup, which
 * falls back to "primary". The currency function first reduces the JSON value to a finite number,
 * parsing text strictly, and hands back what it cannot read unchanged.
 */
#include "routes/finance_filters.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>

#include "utils/filters.h"

namespace kov::routes::finance {
namespace {

// The match is exact and case-sensitive, so "vehicles" does not find "Vehicles" and gets the
// fallback, as does a null or numeric key.
std::string color_in(const std::map<std::string, std::string, std::less<>>& colors,
                     const nlohmann::json& key) {
  if (!key.is_string()) return "primary";
  const auto found = colors.find(key.get_ref<const std::string&>());
  return found == colors.end() ? "primary" : found->second;
}

// One decimal number: sign, digits with an optional point, an optional exponent; blanks around it.
std::optional<double> read_number(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    return i - from;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  // At least one digit is needed on either side of the point: "5." and ".5" pass, "." and "-" do
  // not.
  if (mantissa == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  // Anything left over refuses the whole text, so "12abc" and "1,200" are not read as 12 and 1.
  if (i != text.size()) return std::nullopt;
  // strtod needs a terminated string, which a view does not promise, hence the copy. The checks
  // above keep out the hexadecimal, "inf" and "nan" forms strtod would accept.
  return std::strtod(std::string(text).c_str(), nullptr);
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
    number = read_number(value.get_ref<const std::string&>());
  // Null, arrays, objects and unreadable text come back as they were, and so does text such as
  // "1e999", which strtod turns into infinity.
  if (!number || !std::isfinite(*number)) return value;
  // Negative amounts are shown in parentheses instead of with a minus sign: -12.5 is formatted as
  // 12.5 and then wrapped.
  if (*number < 0) return "(" + utils::format_currency(std::fabs(*number)) + ")";
  return utils::format_currency(*number);
}

}  // namespace kov::routes::finance
