// Reading the text of one pulled row into a document, faster than the general parser: a first pull
// reads hundreds of thousands of rows, and reading them took as long as writing them, on threads
// beside the writing that slowed it down. The rows a cloud sends are plain: objects of names and
// values, strings without \u escapes, ordinary numbers, a vector clock nested one level. Such a text
// is read here into what nlohmann::json::parse gives for it (the same values of the same types:
// unsigned for a whole number that is not negative, signed for a negative one, double for the rest;
// the last of two equal names wins). Any other text, and every text the general parser refuses, is
// declined, for that parser to read (or refuse) as before.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace kov::sync::engine {

// The document of `text`, or nothing when the text is not of the plain kind read here.
std::optional<nlohmann::json> read_plain_row(std::string_view text);

// read_plain_row, and the general parser for what it declines (which raises as it always did).
nlohmann::json read_row(std::string_view text);

}  // namespace kov::sync::engine
