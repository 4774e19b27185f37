/*
 * Checks the .env parser on text and then the loader on real files and the process environment.
 * parse turns text into entries in file order plus warnings for the lines it had to skip, and one
 * bad line does not stop the rest. The table at the start covers single lines; the tests after it
 * cover what spans lines, such as quoted values and line counting. The DotenvLoad fixture writes a
 * file into its own directory, calls load_file and reads the result back with getenv, clearing its
 * variables after each test.
 */
#include "platform/dotenv/dotenv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "support/temp_dir.h"

namespace kov::dotenv {
namespace {

// One input line and the outcome expected from parse. A line without an entry may still be fine,
// as comments and blanks are, so warns is stated separately.
struct LineCase {
  const char* text;
  const char* name;  // nullptr: the line yields no entry
  // Compared only when name is set.
  const char* value;
  bool warns;
};

TEST(DotenvParse, OneLineForms) {
  const LineCase cases[] = {
      {"NAME=value", "NAME", "value", false},
      {"NAME=", "NAME", "", false},
      {"  NAME = value  ", "NAME", "value", false},
      {"export NAME=value", "NAME", "value", false},
      {"export\tNAME=value", "NAME", "value", false},
      {"export=1", "export", "1", false},
      {"exporter=1", "exporter", "1", false},
      {"_N4ME_2=x", "_N4ME_2", "x", false},
      {"URL=http://h/p?a=b&c=d", "URL", "http://h/p?a=b&c=d", false},
      {"NAME=value # a comment", "NAME", "value", false},
      {"NAME=value#not-a-comment", "NAME", "value#not-a-comment", false},
      {"NAME=#", "NAME", "", false},
      {"NAME='single # kept'  # comment", "NAME", "single # kept", false},
      {"NAME='no \\n escapes'", "NAME", "no \\n escapes", false},
      {"NAME=\"tab\\tnl\\ncr\\rq\\\"bs\\\\sq\\'\"", "NAME", "tab\tnl\ncr\rq\"bs\\sq'", false},
      {"NAME=\"C:\\path\\x\"", "NAME", "C:\\path\\x", false},
      {"NAME=\"\"", "NAME", "", false},
      {"NAME=\"a\" # comment", "NAME", "a", false},
      {"NAME=a b  c", "NAME", "a b  c", false},
      {"# NAME=value", nullptr, nullptr, false},
      {"   ", nullptr, nullptr, false},
      {"NAME", nullptr, nullptr, true},
      {"1NAME=x", nullptr, nullptr, true},
      {"NA-ME=x", nullptr, nullptr, true},
      {"=x", nullptr, nullptr, true},
      {"export NAME", nullptr, nullptr, true},
      {"NAME=\"open", nullptr, nullptr, true},
      {"NAME='open", nullptr, nullptr, true},
      {"NAME=\"a\" b", nullptr, nullptr, true},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.text);
    Parsed p = parse(c.text);
    if (c.name) {
      // Fatal on purpose: the lines below index entries[0], which must exist.
      ASSERT_EQ(p.entries.size(), 1u);
      EXPECT_EQ(p.entries[0].name, c.name);
      EXPECT_EQ(p.entries[0].value, c.value);
    } else {
      EXPECT_TRUE(p.entries.empty());
    }
    EXPECT_EQ(p.warnings.size(), c.warns ? 1u : 0u);
  }
}

TEST(DotenvParse, KeepsFileOrderAndRepeatedNames) {
  // parse does not merge names, so A gives two entries and the choice between 1 and 3 is left to
  // whoever applies them.
  Parsed p = parse("A=1\nB=2\nA=3\n");
  ASSERT_EQ(p.entries.size(), 3u);
  EXPECT_EQ(p.entries[0].name, "A");
  EXPECT_EQ(p.entries[1].name, "B");
  EXPECT_EQ(p.entries[2].value, "3");
}

TEST(DotenvParse, QuotedValuesSpanLinesAndLaterWarningsKeepTheirLineNumbers) {
  Parsed p = parse(
      "KEY=\"-----BEGIN KEY-----\n"
      "abc\n"
      "-----END KEY-----\"\n"
      "JUNK\n"
      "S='x\r\ny'\r\n"
      "ALSO JUNK\n");
  ASSERT_EQ(p.entries.size(), 2u);
  EXPECT_EQ(p.entries[0].value, "-----BEGIN KEY-----\nabc\n-----END KEY-----");
  // CRLF inside a quoted value is reduced to LF.
  EXPECT_EQ(p.entries[1].value, "x\ny");
  ASSERT_EQ(p.warnings.size(), 2u);
  EXPECT_NE(p.warnings[0].find("line 4"), std::string::npos) << p.warnings[0];
  EXPECT_NE(p.warnings[1].find("line 7"), std::string::npos) << p.warnings[1];
}

TEST(DotenvParse, UnterminatedQuoteSkipsOnlyItsOwnLine) {
  // After a failed quote, parsing resumes on the next line; otherwise one missing quote would
  // swallow B and everything after it.
  Parsed p = parse("A=\"never closed\nB=2\n");
  ASSERT_EQ(p.entries.size(), 1u);
  EXPECT_EQ(p.entries[0].name, "B");
  ASSERT_EQ(p.warnings.size(), 1u);
  EXPECT_NE(p.warnings[0].find("line 1"), std::string::npos);
}

TEST(DotenvParse, WarningsNeverCarryTheLineContent) {
  // The three lines fail in different ways: no equals sign, text after the closing quote, and a
  // quote left open. Each path builds its own chance to leak a value, so each is checked.
  Parsed p = parse("hunter2-secret\nPASSWORD=\"hunter2-secret\" trailing\nTOKEN='hunter2-secret\n");
  ASSERT_EQ(p.warnings.size(), 3u);
  for (const std::string& w : p.warnings) {
    EXPECT_EQ(w.find("hunter2"), std::string::npos) << w;
    EXPECT_EQ(w.find("PASSWORD"), std::string::npos) << w;
  }
}

TEST(DotenvParse, CrLfLinesAndByteOrderMark) {
  // The mark is a literal of its own because A is a hex digit and would be read as part of the
  // \xBF escape.
  Parsed p = parse(
      "\xEF\xBB\xBF"
      "A=1\r\nB=two words \r\n\r\n# c\r\nC=\"q\"\r\n");
  ASSERT_EQ(p.entries.size(), 3u);
  EXPECT_EQ(p.entries[0].name, "A");
  EXPECT_EQ(p.entries[1].value, "two words");
  EXPECT_EQ(p.entries[2].value, "q");
  EXPECT_TRUE(p.warnings.empty());
}

TEST(DotenvParse, ValueWithNulIsSkipped) {
  // The length is given because construction from a plain literal would stop at the NUL. The ten
  // characters run through the final line end, and an environment value, being a C string, could
  // not hold the NUL.
  Parsed p = parse(std::string("A=x\0y\nB=1\n", 10));
  ASSERT_EQ(p.entries.size(), 1u);
  EXPECT_EQ(p.entries[0].name, "B");
  EXPECT_EQ(p.warnings.size(), 1u);
}

// Variables used here carry a prefix of their own and are removed again afterwards.
class DotenvLoad : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so values set by one test do not reach the next in the same
  // process. Unsetting a name that was never set is harmless.
  void TearDown() override {
    for (const char* n : {"KOV_DOTENV_T_A", "KOV_DOTENV_T_B", "KOV_DOTENV_T_C"}) ::unsetenv(n);
  }
  // Binary mode writes the text byte for byte. The stream is a temporary, so it is flushed and
  // closed before the path is returned.
  std::filesystem::path write(const std::string& text) {
    std::filesystem::path p = dir_.path() / ".env";
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // Keeps unset (nullopt) apart from set but empty, and copies the text because later changes to
  // the environment may invalidate the getenv pointer.
  static std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  kov::testing::TempDir dir_;
};

TEST_F(DotenvLoad, MissingFileChangesNothing) {
  ::setenv("KOV_DOTENV_T_A", "before", 1);
  // An absent file is reported by false, not by an exception.
  EXPECT_FALSE(load_file(dir_.path() / ".env"));
  EXPECT_EQ(env("KOV_DOTENV_T_A"), "before");
}

TEST_F(DotenvLoad, OverridesExistingVariablesByDefault) {
  ::setenv("KOV_DOTENV_T_A", "before", 1);
  // The line without an equals sign is skipped and loading goes on to C, which ends up set to
  // empty text, not unset.
  auto p = write("KOV_DOTENV_T_A=after\nKOV_DOTENV_T_B=new\nbroken line\nKOV_DOTENV_T_C=\n");
  EXPECT_TRUE(load_file(p));
  EXPECT_EQ(env("KOV_DOTENV_T_A"), "after");
  EXPECT_EQ(env("KOV_DOTENV_T_B"), "new");
  EXPECT_EQ(env("KOV_DOTENV_T_C"), "");
}

TEST_F(DotenvLoad, WithoutOverrideKeepsExistingVariables) {
  ::setenv("KOV_DOTENV_T_A", "before", 1);
  auto p = write("KOV_DOTENV_T_A=after\nKOV_DOTENV_T_B=new\n");
  // With false, a variable already set wins, while B, not set before, is still taken from the
  // file.
  EXPECT_TRUE(load_file(p, false));
  EXPECT_EQ(env("KOV_DOTENV_T_A"), "before");
  EXPECT_EQ(env("KOV_DOTENV_T_B"), "new");
}

TEST_F(DotenvLoad, EmptyFileExistsAndSetsNothing) {
  auto p = write("");
  // The result tells whether there was a file, not whether it held entries.
  EXPECT_TRUE(load_file(p));
}

TEST_F(DotenvLoad, UnreadablePathThrows) {
  // A directory exists under the path but cannot be read as a file, which must not be mistaken for
  // a missing one.
  std::filesystem::create_directory(dir_.path() / "dir.env");
  EXPECT_THROW(load_file(dir_.path() / "dir.env"), std::runtime_error);
}

}  // namespace
}  // namespace kov::dotenv
