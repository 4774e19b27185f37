// Writing JSON text straight into a string, value by value, for answers too big to build as a document
// tree first (a till's whole catalogue is megabytes: the tree and its dump cost more than the answer
// may). The text is the one nlohmann::json's dump(-1, ' ', false, error_handler_t::replace) writes for the
// same values: strings that are plain printable ASCII are copied as they are, and every other string
// and every floating-point number goes through the library's own serializer, so escaping, the
// replacement of invalid UTF-8 and number formatting are the dump's by construction. Object keys are
// the caller's to write, in the order the dump would (sorted, for nlohmann::json).
#pragma once

#include <charconv>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>

namespace kov::json::text {

class Writer {
 public:
  // Appends to `out`, which must outlive the writer.
  explicit Writer(std::string& out)
      : out_(out),
        serializer_(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                    nlohmann::json::error_handler_t::replace) {}

  // Text that is JSON already: punctuation, keys written as "key":.
  void raw(std::string_view text) { out_.append(text); }

  void string(std::string_view s) {
    if (plain(s)) {
      out_.push_back('"');
      out_.append(s);
      out_.push_back('"');
      return;
    }
    serializer_.dump(nlohmann::json(std::string(s)), false, false, 0);
  }

  void number(double d) { serializer_.dump(nlohmann::json(d), false, false, 0); }

  void integer(long long v) {
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
    out_.append(buffer, static_cast<std::size_t>(end - buffer));
  }

  void boolean(bool b) { out_.append(b ? "true" : "false"); }

 private:
  // Whether the dump writes `s` unchanged between its quotes: printable ASCII without a quote or
  // backslash.
  static bool plain(std::string_view s) {
    for (const char c : s) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u > 0x7E || c == '"' || c == '\\') return false;
    }
    return true;
  }

  std::string& out_;
  nlohmann::detail::serializer<nlohmann::json> serializer_;
};

}  // namespace kov::json::text
