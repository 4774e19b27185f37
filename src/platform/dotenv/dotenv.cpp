#include "platform/dotenv/dotenv.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace kov::dotenv {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// A cursor over the whole text, so that quoted values can run across lines while the line
// number of each entry stays known for warnings.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool done() const { return pos_ >= text_.size(); }
  std::size_t line() const { return line_; }
  char peek() const { return done() ? '\0' : text_[pos_]; }

  void skip_blanks() {
    while (!done() && is_blank(text_[pos_])) ++pos_;
  }

  bool at_line_end() const { return done() || text_[pos_] == '\n' || rest_of_line_is_cr(); }

  // Moves past the current line's end (or to the end of the text).
  void next_line() {
    while (!done() && text_[pos_] != '\n') ++pos_;
    if (!done()) {
      ++pos_;
      ++line_;
    }
  }

  bool consume(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  std::string take_name() {
    std::size_t start = pos_;
    if (!done() && is_name_start(text_[pos_])) {
      while (!done() && is_name_char(text_[pos_])) ++pos_;
    }
    return std::string(text_.substr(start, pos_ - start));
  }

  // The rest of the line: an unquoted value with its inline comment and trailing blanks removed.
  std::string take_unquoted() {
    std::size_t start = pos_;
    std::size_t end = pos_;
    while (!done() && text_[pos_] != '\n') {
      if (text_[pos_] == '#' && (pos_ == start || is_blank(text_[pos_ - 1]))) break;
      ++pos_;
      end = pos_;
    }
    while (end > start && (is_blank(text_[end - 1]) || text_[end - 1] == '\r')) --end;
    return std::string(text_.substr(start, end - start));
  }

  // A quoted value starting at the opening quote; nullopt when the closing quote is missing, in
  // which case the position is left unchanged so that only the opening line is skipped.
  std::optional<std::string> take_quoted() {
    const char quote = text_[pos_];
    std::size_t p = pos_ + 1;
    std::size_t lines = 0;
    std::string value;
    while (p < text_.size()) {
      char c = text_[p];
      if (c == quote) {
        pos_ = p + 1;
        line_ += lines;
        return value;
      }
      if (c == '\n') ++lines;
      if (c == '\r' && p + 1 < text_.size() && text_[p + 1] == '\n') {
        ++p;  // a CR LF file gives the value plain line feeds
        continue;
      }
      if (c == '\\' && quote == '"' && p + 1 < text_.size()) {
        char e = text_[p + 1];
        switch (e) {
          case 'n':
            value += '\n';
            break;
          case 'r':
            value += '\r';
            break;
          case 't':
            value += '\t';
            break;
          case '"':
            value += '"';
            break;
          case '\'':
            value += '\'';
            break;
          case '\\':
            value += '\\';
            break;
          default:
            // Unknown escapes stay as written, so a Windows path or a regex survives.
            value += '\\';
            ++p;
            continue;  // the next character is read on its own
        }
        p += 2;
        continue;
      }
      value += c;
      ++p;
    }
    return std::nullopt;
  }

 private:
  bool rest_of_line_is_cr() const {
    return text_[pos_] == '\r' && (pos_ + 1 == text_.size() || text_[pos_ + 1] == '\n');
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
};

std::string malformed(std::size_t line) {
  return ".env line " + std::to_string(line) + ": not a NAME=VALUE assignment; skipped";
}

}  // namespace

Parsed parse(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  Parsed out;
  Scanner s(text);
  while (!s.done()) {
    const std::size_t line = s.line();
    s.skip_blanks();
    if (s.at_line_end() || s.peek() == '#') {
      s.next_line();
      continue;
    }
    std::string name = s.take_name();
    if (name == "export" && is_blank(s.peek())) {
      // The shell's prefix; "export=1" instead names a variable "export".
      s.skip_blanks();
      name = s.take_name();
    }
    s.skip_blanks();
    if (name.empty() || !s.consume("=")) {
      out.warnings.push_back(malformed(line));
      s.next_line();
      continue;
    }
    s.skip_blanks();
    std::string value;
    if (s.peek() == '"' || s.peek() == '\'') {
      std::optional<std::string> quoted = s.take_quoted();
      if (!quoted) {
        out.warnings.push_back(".env line " + std::to_string(line) + ": unterminated quoted value; skipped");
        s.next_line();
        continue;
      }
      s.skip_blanks();
      if (!s.at_line_end() && s.peek() != '#') {
        out.warnings.push_back(".env line " + std::to_string(line) + ": text after a quoted value; skipped");
        s.next_line();
        continue;
      }
      value = std::move(*quoted);
    } else {
      value = s.take_unquoted();
    }
    if (value.find('\0') != std::string::npos) {
      out.warnings.push_back(".env line " + std::to_string(line) +
                             ": value holds a NUL character, which the environment cannot; skipped");
    } else {
      out.entries.push_back({std::move(name), std::move(value)});
    }
    s.next_line();
  }
  return out;
}

void apply(const Parsed& parsed, bool override) {
  for (const Entry& e : parsed.entries) {
    if (::setenv(e.name.c_str(), e.value.c_str(), override ? 1 : 0) != 0) {
      throw std::system_error(errno, std::generic_category(), "setenv " + e.name);
    }
  }
}

bool load_file(const std::filesystem::path& path, bool override) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!std::filesystem::is_regular_file(status) || !in) {
    throw std::runtime_error("cannot read " + path.string());
  }
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  Parsed parsed = parse(text);
  for (const std::string& w : parsed.warnings) spdlog::warn("{} ({})", w, path.string());
  apply(parsed, override);
  return true;
}

}  // namespace kov::dotenv
