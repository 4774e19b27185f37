// Parsing JSON that arrives from outside the process (request bodies), with a bound on nesting depth.
// The parser itself is iterative, but copying, dumping and comparing a document recurse once per level,
// so a body nested a few hundred thousand levels deep would overflow the stack of whichever thread
// touches it next. Such a body is refused before it is parsed.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace kov::json::input {

// Far above any document the system writes or reads (records, sync batches, RPC arguments are a few
// levels deep), far below what a worker thread's stack holds.
inline constexpr std::size_t MAX_DEPTH = 128;

enum class Failure {
  none,
  malformed,        // not JSON
  too_deep,         // arrays and objects nested deeper than the bound
  number_overflow,  // a number beyond a double's range (1e999, hundreds of digits)
};

struct Parsed {
  nlohmann::json value;  // null unless failure is none
  Failure failure = Failure::none;
  std::size_t byte = 0;  // where a malformed text stopped the parser

  bool ok() const { return failure == Failure::none; }
};

// The deepest nesting of arrays and objects in `text`, counting brackets outside strings; stops
// counting once `limit` is passed. For text that is JSON this is the depth of the document; for
// other text the parser refuses it anyway.
inline std::size_t nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return deepest;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

// Never throws for any input text.
inline Parsed parse(std::string_view text, std::size_t max_depth = MAX_DEPTH) {
  Parsed out;
  if (nesting_depth(text, max_depth) > max_depth) {
    out.failure = Failure::too_deep;
    return out;
  }
  try {
    out.value = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    out.failure = Failure::malformed;
    out.byte = e.byte;
    out.value = nullptr;
  } catch (const nlohmann::json::out_of_range&) {
    // The parser reports a number that overflows a double this way (error 406), not as a parse error.
    out.failure = Failure::number_overflow;
    out.value = nullptr;
  } catch (const nlohmann::json::exception&) {
    out.failure = Failure::malformed;
    out.value = nullptr;
  }
  return out;
}

}  // namespace kov::json::input
