// The template filters the finance blueprint gives every page: the colour class of an expense or an
// asset category, and amounts of money written with negatives in parentheses.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kov::routes::finance {

// The colour class of an expense category by its exact name; "primary" for any other value.
std::string get_category_color(const nlohmann::json& category_name);
// The colour class of an asset category by its exact name; "primary" for any other value.
std::string get_asset_category_color(const nlohmann::json& category);
// "1,234.50", or "(1,234.50)" below zero (tested before rounding, so -0.004 gives "(0.00)"). Numbers,
// truth values and texts holding one decimal number (blanks around it allowed) are read; anything
// else comes back unchanged.
nlohmann::json format_currency(const nlohmann::json& value);

}  // namespace kov::routes::finance
