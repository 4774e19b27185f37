// Reads a `.env` file of NAME=VALUE lines into the process environment.
// Parsing is separate from applying so that callers and tests can see the result first.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kov::dotenv {

struct Entry {
  std::string name;
  std::string value;
};

struct Parsed {
  std::vector<Entry> entries;         // in file order; a name may repeat (the last one wins when applied)
  std::vector<std::string> warnings;  // one per skipped line; names the line number, never its content
};

// Syntax: blank lines and lines starting with '#' are ignored; an optional "export " prefix;
// NAME = VALUE with optional blanks around '='; NAME is [A-Za-z_][A-Za-z0-9_]*.
// VALUE is either
//   'single quoted'  taken literally (may span lines),
//   "double quoted"  with \n \r \t \" \\ \' escapes (may span lines), or
//   unquoted         up to the end of the line, trailing blanks removed; " #" starts a comment.
// A quoted value may be followed by blanks and a comment only. Values are never expanded.
// Any other line is skipped with a warning. A leading UTF-8 byte-order mark is ignored.
Parsed parse(std::string_view text);

// Sets each entry with setenv(). With override false, variables that already exist are kept.
// Not thread-safe (setenv is not): call it at start-up before other threads run.
void apply(const Parsed& parsed, bool override = true);

// Parses the file at path and applies it, logging each warning. Returns false, changing nothing,
// when the file does not exist; throws std::runtime_error when it exists but cannot be read.
bool load_file(const std::filesystem::path& path, bool override = true);

}  // namespace kov::dotenv
