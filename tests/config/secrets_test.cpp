// The private secrets file grammar, its search order, and the two loaders of the secrets sources.
#include <gtest/gtest.h>

#include "config/base.h"
#include "test_support.h"

namespace kov::config {
namespace {

using testing::TempDir;
using testing::write_text;

TEST(SecretsFile, ParsesNamedQuotedValues) {
  const Secrets values = parse_secrets(
      "# a till\n"
      "\n"
      "APP_ENV = \"local\"\n"
      "  SECRET_KEY=\"a b # not a comment\"  \r\n"
      "EMPTY = \"\"\n"
      "QUOTED = \"say \\\"hi\\\" \\\\ C:\\path\"\n"
      "\tMAIL_PASSWORD\t=\t\"p=w\"\n"
      "APP_ENV = \"render\"",  // the last definition wins, and the last line needs no line feed
      "secrets.conf");
  EXPECT_EQ(values, (Secrets{{"APP_ENV", "render"},
                             {"SECRET_KEY", "a b # not a comment"},
                             {"EMPTY", ""},
                             {"QUOTED", "say \"hi\" \\ C:\\path"},
                             {"MAIL_PASSWORD", "p=w"}}));
}

// Error messages tend to end up in logs, so they may tell where the bad line is but must not quote
// it. Each row contains "hunter2", which lets one search detect a leak whatever the mistake was.
TEST(SecretsFile, MalformedLineNamesFileAndLineButNotTheValue) {
  struct Case {
    const char* line;
  };
  const Case cases[] = {
      {"SECRET_KEY = 'hunter2-secret'"},        // single quotes are not the grammar
      {"SECRET_KEY = \"hunter2-secret"},        // unterminated
      {"SECRET_KEY = \"hunter2-secret\" # c"},  // trailing text
      {"SECRET_KEY hunter2-secret"},            // no assignment
      {"import os; hunter2-secret"},            // code is never run, only refused
      {"2KEY = \"hunter2-secret\""},            // not a name
      {"SECRET_KEY = hunter2-secret"},          // unquoted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    try {
      // The path is just a label for the message, as the text is passed in directly. An assignment
      // and a comment come first, so the bad line is number 3, which shows that comment lines are
      // counted.
      parse_secrets(std::string("APP_ENV = \"local\"\n# comment\n") + c.line + "\n", "/etc/secrets/x.conf");
      // FAIL returns from the test, so the first accepted row ends the loop.
      FAIL() << "accepted";
    } catch (const ConfigError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("/etc/secrets/x.conf"), std::string::npos) << message;
      EXPECT_NE(message.find("line 3"), std::string::npos) << message;
      EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
    }
  }
}

TEST(SecretsFile, DeployerTemplatesParse) {
  const char* source_dir = std::getenv("KOV_SOURCE_DIR");
  // The templates are read from the source tree, whose place is known through this variable;
  // without it the test is skipped, not failed.
  if (source_dir == nullptr) GTEST_SKIP() << "KOV_SOURCE_DIR not set (run through ctest)";
  for (const char* name : {"secrets.local.additions", "secrets.render.additions"}) {
    SCOPED_TRACE(name);
    const std::string path = std::string(source_dir) + "/src/config/" + name;
    // A malformed template makes this throw, which fails the test.
    const Secrets values = parse_secrets(testing::read_text(path), path);
    EXPECT_TRUE(values.contains("APP_ENV"));
  }
}

// The label tells apart rows that share the same system name.
struct PathsCase {
  const char* label;
  const char* os;
  std::map<std::string, std::string> env;
  std::vector<std::string> expected;
};

// The order runs from the most specific place to the most general: the file named by the
// environment, the user's own folder, the root folder, then /etc/secrets. On Windows the user's
// folder comes from APPDATA alone. When that is unset or empty the entry is left out, and the home
// folder, which is set for all rows, does not replace it. Both variables are trimmed, and a
// relative path stays relative.
TEST(PrivateSecretPaths, SearchOrderPerSystem) {
  const PathsCase cases[] = {
      {"linux",
       "linux",
       {},
       {"/home/ada/.config/kovrinda/app_secrets.conf", "/app_secrets.conf", "/etc/secrets/app_secrets.conf"}},
      {"macOS with the environment's file first",
       "darwin",
       {{"KOVRINDA_SECRETS_FILE", "  conf/mine.conf \n"}},
       {"conf/mine.conf", "/home/ada/.config/kovrinda/app_secrets.conf", "/app_secrets.conf",
        "/etc/secrets/app_secrets.conf"}},
      {"white-space-only file variable adds nothing",
       "linux",
       {{"KOVRINDA_SECRETS_FILE", " \t"}},
       {"/home/ada/.config/kovrinda/app_secrets.conf", "/app_secrets.conf", "/etc/secrets/app_secrets.conf"}},
      {"windows with APPDATA",
       "windows",
       {{"APPDATA", " C:\\Users\\ada\\AppData\\Roaming "}},
       {"C:\\Users\\ada\\AppData\\Roaming\\Kovrinda\\app_secrets.conf", "\\app_secrets.conf",
        "\\etc\\secrets\\app_secrets.conf"}},
      {"windows without APPDATA", "win32", {}, {"\\app_secrets.conf", "\\etc\\secrets\\app_secrets.conf"}},
      {"windows with empty APPDATA and a file variable",
       "Windows",
       {{"APPDATA", ""}, {"KOVRINDA_SECRETS_FILE", "D:\\s.conf"}},
       {"D:\\s.conf", "\\app_secrets.conf", "\\etc\\secrets\\app_secrets.conf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sys::TestMachineFacts facts;
    facts.os = c.os;
    facts.home = "/home/ada";
    facts.environment = c.env;
    EXPECT_EQ(private_secret_paths(facts), c.expected);
  }
}

// GoogleTest builds a new fixture object for each test, so files and environment entries made by
// one test do not reach the next.
class SecretLoading : public ::testing::Test {
 protected:
  void SetUp() override {
    // Puts the per-user candidate inside the temporary folder, where home_file() writes it.
    facts_.home = dir_.str();
    facts_.os = "linux";
  }
  // Must match the Linux per-user entry of private_secret_paths, or the files written here would
  // not be found.
  std::string home_file() const { return dir_.str() + "/.config/kovrinda/app_secrets.conf"; }

  TempDir dir_;
  sys::TestMachineFacts facts_;
};

// An unusable candidate gives nullopt and not an exception, which is what lets the search move on.
// A malformed file is different and does throw.
TEST_F(SecretLoading, SkipsMissingWrongExtensionAndNonFileCandidates) {
  EXPECT_EQ(exec_secret_file(dir_ / "missing.conf"), std::nullopt);
  write_text(dir_ / "secrets.txt", "APP_ENV = \"render\"\n");
  EXPECT_EQ(exec_secret_file(dir_ / "secrets.txt"), std::nullopt);
  // The extension is right and the path exists, but it is not a regular file.
  std::filesystem::create_directories(dir_ / "folder.conf");
  EXPECT_EQ(exec_secret_file(dir_ / "folder.conf"), std::nullopt);

  // A candidate with the wrong extension is passed over and the search goes on.
  facts_.environment["KOVRINDA_SECRETS_FILE"] = dir_ / "secrets.txt";
  write_text(home_file(), "APP_ENV = \"from-home\"\n");
  EXPECT_EQ(load_private_module(facts_), (Secrets{{"APP_ENV", "from-home"}}));
}

// Files are not merged. The environment's file has no MAIL_PASSWORD, and the one in the home file
// must not fill that gap, so the reader returns the caller's default.
TEST_F(SecretLoading, FirstExistingFileWinsOutright) {
  write_text(dir_ / "env.conf", "MAIL_USERNAME = \"env-file\"\n");
  write_text(home_file(), "MAIL_USERNAME = \"home\"\nMAIL_PASSWORD = \"only-in-home\"\n");
  facts_.environment["KOVRINDA_SECRETS_FILE"] = dir_ / "env.conf";
  SecretSources sources = SecretSources::load(nullptr, facts_);
  EXPECT_EQ(sources.private_secret("MAIL_USERNAME"), "env-file");
  EXPECT_EQ(sources.private_secret("MAIL_PASSWORD", "default"), "default");

  // A missing first candidate is skipped.
  facts_.environment["KOVRINDA_SECRETS_FILE"] = dir_ / "gone.conf";
  EXPECT_EQ(load_private_module(facts_)->at("MAIL_USERNAME"), "home");
}

TEST_F(SecretLoading, MalformedFileStopsLoading) {
  write_text(home_file(), "APP_ENV = \"local\"\nexec(open('x').read())\n");
  // The valid first line does not save the file: one bad line makes the whole load throw, so the
  // program cannot start on half of its secrets.
  EXPECT_THROW(SecretSources::load(shipped_secrets(), facts_), ConfigError);
}

TEST_F(SecretLoading, ShippedModuleServesSecretButPrivateFileServesPrivateSecret) {
  write_text(home_file(), "APP_ENV = \"from-file\"\nSECRET_KEY = \"file-key\"\n");
  // Both sources define both names with different values, so each result shows which source
  // answered. The shipped SECRET_KEY must not come back from private_secret.
  const Secrets shipped{{"APP_ENV", "shipped"}, {"SECRET_KEY", "never-read"}};
  SecretSources with_module = SecretSources::load(&shipped, facts_);
  EXPECT_EQ(with_module.secret("APP_ENV"), "shipped");
  EXPECT_EQ(with_module.private_secret("SECRET_KEY"), "file-key");

  // Without a shipped module both readers land on the same file, read into separate objects.
  SecretSources without_module = SecretSources::load(nullptr, facts_);
  EXPECT_EQ(without_module.secret("APP_ENV"), "from-file");
  EXPECT_EQ(without_module.private_secret("APP_ENV"), "from-file");

  // Nothing anywhere: every reader gives its default.
  std::filesystem::remove(home_file());
  // Loaded afresh, so that the search runs again now that the file is gone.
  SecretSources none = SecretSources::load(nullptr, facts_);
  EXPECT_EQ(none.secret("APP_ENV", "local"), "local");
  // With no default given, a missing secret is an empty string, not an error.
  EXPECT_EQ(none.private_secret("SECRET_KEY"), "");
}

// A variable that is set but blank counts as unset, so the default applies. The default is trimmed
// too: " fallback " comes back as "fallback".
TEST(EnvSecret, TrimsAndTreatsEmptyAsUnset) {
  sys::TestMachineFacts facts;
  facts.environment = {{"A", "  value\n"}, {"EMPTY", ""}, {"BLANK", " \n"}};
  EXPECT_EQ(env_secret(facts, "A"), "value");
  EXPECT_EQ(env_secret(facts, "EMPTY", " fallback "), "fallback");
  EXPECT_EQ(env_secret(facts, "BLANK"), "");
  EXPECT_EQ(env_secret(facts, "MISSING"), "");
}

// The environment is tried before the file, and a candidate that trims to nothing is passed over.
// In the third row " \t" becomes empty, so the file's address is used. A trailing slash is kept as
// written.
TEST(PortalUrl, FirstNonEmptyTrimmedCandidateElseDefault) {
  struct Case {
    std::optional<std::string> env, file;
    std::string expected;
  };
  const Case cases[] = {
      {"https://a.example/", "https://b.example", "https://a.example/"},
      {"  https://a.example  \n", std::nullopt, "https://a.example"},
      {" \t", "https://b.example/x/", "https://b.example/x/"},
      {std::nullopt, " ", std::string(PORTAL_URL_DEFAULT)},
      {"", "", std::string(PORTAL_URL_DEFAULT)},
      {std::nullopt, std::nullopt, std::string(PORTAL_URL_DEFAULT)},
  };
  for (const auto& c : cases) {
    // The placeholder tells an unset candidate from an empty one in the failure text.
    EXPECT_EQ(resolve_portal_url(c.env, c.file), c.expected)
        << c.env.value_or("<unset>") << " / " << c.file.value_or("<unset>");
  }
}

}  // namespace
}  // namespace kov::config
