// Building the settings: precedence of the four sources, conversions, the cloud host's form and the
// database settings of a till.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/base.h"
#include "config/utils.h"
#include "test_support.h"

namespace kov::config {
namespace {

using testing::TempDir;
using testing::write_text;

// Each test gets its own sandbox: facts_ stands for the machine, with its environment map and home
// folder, and load() builds a new Config from it. A test changes facts_ or the private file first
// and loads afterwards; a Config already loaded is not expected to follow later changes.
class ConfigLoad : public ::testing::Test {
 protected:
  void SetUp() override { testing::sandbox(facts_, dir_); }

  // Replaces the whole file. Empty content leaves a file that sets nothing, which is how the
  // tables below wipe the value written for the case before.
  void write_private_file(const std::string& content) {
    write_text(facts_.home + "/.config/kovrinda/app_secrets.conf", content);
  }
  // A null pointer means that no module was shipped, which is not the same as a module without
  // entries: for some settings a module that is present shuts out the private file even when it
  // lacks the name.
  Config load(const Secrets* shipped = shipped_secrets()) { return Config::load(facts_, random_, shipped); }
  // Spelled out here instead of asking the code under test, so that a change of the folder's place
  // shows up as a failure.
  std::string data_folder() const { return facts_.home + "/.local/share/Kovrinda"; }

  TempDir dir_;
  sys::TestMachineFacts facts_;
  sys::TestRandom random_;
  testing::LogCapture log_{"app"};  // keeps the expected fall-back warnings off the test output
};

// One setting with a value, or none, in each source. An unset optional and an empty string are
// different cases: the first means the source does not name the setting, the second that it names
// it with an empty value. With has_module false the module_value is not used at all.
struct PrecedenceCase {
  const char* label;
  const char* setting;
  std::optional<std::string> env;
  bool has_module;
  std::optional<std::string> module_value;
  std::optional<std::string> file_value;
  std::string expected;
};

// The order of sources depends on the setting. APP_ENV with no environment value, a module lacking
// the name and "file" in the private file gives "local", because the module's presence alone rules
// the file out. MAIL_PASSWORD with "module-pw" in the module and nothing elsewhere gives an empty
// string, because that setting skips the module.
TEST_F(ConfigLoad, EachSettingTakesItsStrongestSource) {
  const std::string url = "https://db.example";
  const PrecedenceCase cases[] = {
      {"env wins", "APP_ENV", "env", true, "module", "file", "env"},
      {"env wins even empty", "APP_ENV", "", true, "module", "file", ""},
      {"module over file", "APP_ENV", std::nullopt, true, "module", "file", "module"},
      {"module's empty value is taken", "APP_ENV", std::nullopt, true, "", "file", ""},
      {"module without the name gives the default", "APP_ENV", std::nullopt, true, std::nullopt, "file",
       "local"},
      {"no module: the file", "APP_ENV", std::nullopt, false, std::nullopt, "render", "render"},
      {"no module, no file: default", "APP_ENV", std::nullopt, false, std::nullopt, std::nullopt, "local"},
      {"cloud address: env empty wins", "SUPABASE_URL", "", true, url, std::nullopt, ""},
      {"cloud address: module", "SUPABASE_URL", std::nullopt, true, url, "https://file", url},
      {"cloud address: file without module", "SUPABASE_URL", std::nullopt, false, std::nullopt, url, url},
      {"cloud address: default empty", "SUPABASE_ANON_KEY", std::nullopt, true, std::nullopt, std::nullopt,
       ""},
      {"mail password: env over file", "MAIL_PASSWORD", "env-pw", true, std::nullopt, "file-pw", "env-pw"},
      {"mail password: file", "MAIL_PASSWORD", std::nullopt, true, std::nullopt, "file-pw", "file-pw"},
      {"mail password: never the module", "MAIL_PASSWORD", std::nullopt, true, "module-pw", std::nullopt, ""},
      {"mail sender: file", "MAIL_DEFAULT_SENDER", std::nullopt, true, "m", "Shop <a@b.c>", "Shop <a@b.c>"},
      {"release token: never the module", "GITHUB_TOKEN", std::nullopt, true, "ghp-built-in", std::nullopt,
       ""},
      {"release token: file", "GITHUB_TOKEN", std::nullopt, true, "ghp-built-in", "tok", "tok"},
      {"pooler URL: never the module", "SUPABASE_DB_POOLER_URL", std::nullopt, true, "postgresql://u:p@h",
       std::nullopt, ""},
      {"pooler URL: env", "SUPABASE_DB_POOLER_URL", "postgresql://e", true, std::nullopt, "postgresql://f",
       "postgresql://e"},
      {"portal: env trimmed", "RENDER_PORTAL_URL", " https://e.example/ \n", true, "https://m", std::nullopt,
       "https://e.example/"},
      {"portal: blank env falls through", "RENDER_PORTAL_URL", "  ", true, "https://m", std::nullopt,
       "https://m"},
      {"portal: never empty", "RENDER_PORTAL_URL", " ", true, "", std::nullopt,
       std::string(PORTAL_URL_DEFAULT)},
      {"service-role key: env only, untrimmed", "SUPABASE_SERVICE_ROLE_KEY", " srk ", true, "m", "f",
       " srk "},
      {"service-role key: no file source", "SUPABASE_SERVICE_ROLE_KEY", std::nullopt, true, "m", "f", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // facts_ lives through the whole loop, so a variable left from the case before would win over
    // the sources this case is about.
    facts_.environment.clear();
    if (c.env) facts_.environment[c.setting] = *c.env;
    Secrets module;
    // Without a module_value the map stays empty but is still passed, which makes the "module
    // without the name" cases.
    if (c.module_value) module[c.setting] = *c.module_value;
    // Written for every case, also when the file has no value to give, so that the last case's
    // line does not survive.
    write_private_file(c.file_value ? std::string(c.setting) + " = \"" + *c.file_value + "\"\n" : "");
    const Config config = load(c.has_module ? &module : nullptr);
    // Compared through the listing, so one table can cover settings that are separate members of
    // Config.
    EXPECT_EQ(config.to_json().at(c.setting), c.expected);
  }
}

// The comparison ignores case but does not trim: "tRuE" is true, " true" and "1" are false. An
// unset variable takes the setting's default, which is true for MAIL_USE_TLS and false for the
// other three, while an empty one counts as set and gives false even for MAIL_USE_TLS.
TEST_F(ConfigLoad, BooleanSettingsAreTrueOnlyForTheWordTrue) {
  struct Case {
    const char* setting;
    std::optional<std::string> env;
    bool expected;
  };
  const Case cases[] = {
      {"MAIL_USE_TLS", std::nullopt, true}, {"MAIL_USE_TLS", "TRUE", true},
      {"MAIL_USE_TLS", "True", true},       {"MAIL_USE_TLS", "1", false},
      {"MAIL_USE_TLS", "yes", false},       {"MAIL_USE_TLS", " true", false},
      {"MAIL_USE_TLS", "", false},          {"MAIL_USE_SSL", std::nullopt, false},
      {"MAIL_USE_SSL", "tRuE", true},       {"MAIL_DEBUG", std::nullopt, false},
      {"MAIL_DEBUG", "true", true},         {"MAIL_SUPPRESS_SEND", std::nullopt, false},
      {"MAIL_SUPPRESS_SEND", "True", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + "=" + c.env.value_or("<unset>"));
    facts_.environment.clear();
    // An unset case must leave no entry at all; an empty entry would be read as a value and turn
    // the default of MAIL_USE_TLS from true to false.
    if (c.env) facts_.environment[c.setting] = *c.env;
    EXPECT_EQ(load().to_json().at(c.setting), c.expected);
  }
}

// White space around the number and a leading plus are accepted, so " 2525\n" gives 2525 and
// "+465" gives 465. A negative skew is taken as it stands: "-5" gives -5, with no lower limit
// applied.
TEST_F(ConfigLoad, IntegerSettingsParseWholeNumbers) {
  struct Case {
    const char* setting;
    std::optional<std::string> env;
    long long expected;
  };
  const Case cases[] = {
      {"MAIL_PORT", std::nullopt, 587},
      {"MAIL_PORT", "2525", 2525},
      {"MAIL_PORT", " 2525\n", 2525},
      {"MAIL_PORT", "+465", 465},
      {"SYNC_CLOCK_MAX_SKEW_SECONDS", std::nullopt, 120},
      {"SYNC_CLOCK_MAX_SKEW_SECONDS", "30", 30},
      {"SYNC_CLOCK_MAX_SKEW_SECONDS", "-5", -5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + "=" + c.env.value_or("<unset>"));
    facts_.environment.clear();
    if (c.env) facts_.environment[c.setting] = *c.env;
    EXPECT_EQ(load().to_json().at(c.setting), c.expected);
  }
}

// A value that is set but is not a whole decimal number must never fall back to the default, and
// that includes the empty string. The last value has twenty digits and does not fit 64 bits, whose
// signed maximum is 9223372036854775807, so overflow has to be reported and not wrapped or cut.
TEST_F(ConfigLoad, NonNumericIntegerSettingStopsStartNamingTheSetting) {
  for (const char* setting : {"MAIL_PORT", "SYNC_CLOCK_MAX_SKEW_SECONDS"}) {
    for (const char* value : {"abc", "", "25.0", "2 5", "0x19", "-", "99999999999999999999"}) {
      SCOPED_TRACE(std::string(setting) + "=" + value);
      facts_.environment = {{setting, value}};
      try {
        load();
        // FAIL returns from the test, so the first value wrongly accepted ends both loops; the
        // trace above names it.
        FAIL() << "accepted";
      } catch (const ConfigError& e) {
        // Whoever starts the program has only this message to find the wrong variable by.
        EXPECT_NE(std::string(e.what()).find(setting), std::string::npos) << e.what();
      }
    }
  }
}

// The match is exact: neither case nor surrounding space is forgiven, unlike the boolean and
// integer settings. The last case has "render" in the file and "local" in the environment, and the
// environment decides.
TEST_F(ConfigLoad, IsRenderOnlyForExactlyRender) {
  struct Case {
    std::optional<std::string> env;
    bool has_module;
    std::optional<std::string> file;
    bool expected;
  };
  const Case cases[] = {
      {"render", true, std::nullopt, true},      {"Render", true, std::nullopt, false},
      {" render", true, std::nullopt, false},    {"", true, std::nullopt, false},
      {std::nullopt, true, std::nullopt, false}, {std::nullopt, false, "render", true},
      {"local", false, "render", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>") + " / " + c.file.value_or("<no file>"));
    facts_.environment.clear();
    if (c.env) facts_.environment["APP_ENV"] = *c.env;
    write_private_file(c.file ? "APP_ENV = \"" + *c.file + "\"\n" : "");
    // The module says "local", so the cases that come out true with it present owe that to the
    // environment alone.
    const Secrets module{{"APP_ENV", "local"}};
    EXPECT_EQ(load(c.has_module ? &module : nullptr).IS_RENDER, c.expected);
  }
}

// The three database settings must be absent from the listing, not present with an empty or null
// value.
TEST_F(ConfigLoad, CloudHostHasNoDatabaseSettings) {
  // A configured SECRET_KEY means no session key has to be generated and stored, so the check on
  // the data folder below speaks for the database path alone.
  facts_.environment = {{"APP_ENV", "render"}, {"SECRET_KEY", "configured"}};
  const Config config = load();
  const auto json = config.to_json();
  for (const char* name :
       {"SQLALCHEMY_DATABASE_URI", "SQLALCHEMY_TRACK_MODIFICATIONS", "SQLALCHEMY_ENGINE_OPTIONS"})
    EXPECT_FALSE(json.contains(name)) << name;
  EXPECT_FALSE(config.db_path);
  EXPECT_FALSE(config.engine_creator);
  EXPECT_FALSE(std::filesystem::exists(data_folder())) << "no database path is computed on the cloud host";
}

// Loading gives the path, the URI and a creator; calling the creator is what this test relies on
// to have both the database and its key file on disk.
TEST_F(ConfigLoad, TillBindsTheDatabaseInTheDataFolder) {
  const Config config = load();
  const std::string path = data_folder() + "/pos.db";
  EXPECT_EQ(config.db_path, path);
  // The prefix already ends in three slashes, so an absolute path gives four in a row.
  EXPECT_EQ(config.to_json().at("SQLALCHEMY_DATABASE_URI"), "sqlite:///" + path);
  EXPECT_EQ(config.to_json().at("SQLALCHEMY_TRACK_MODIFICATIONS"), false);
  ASSERT_TRUE(config.engine_creator);
  // The returned connection is a temporary that closes at the end of this statement; the checks
  // below look at what it left on disk.
  EXPECT_TRUE(config.engine_creator());
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists(path + ".key"));
}

// LOCAL_DB moves the database and, with it, the key file, whose name is the database path plus
// ".key". The data folder is needed all the same, since the session key is stored there.
TEST_F(ConfigLoad, LocalDbRedirectsTheDatabaseButTheDataFolderIsStillCreated) {
  const std::string elsewhere = dir_ / "elsewhere.db";
  facts_.environment["LOCAL_DB"] = elsewhere;
  const Config config = load();
  EXPECT_EQ(config.to_json().at("SQLALCHEMY_DATABASE_URI"), "sqlite:///" + elsewhere);
  ASSERT_TRUE(config.engine_creator);
  // Called only for its effect on the disk; the connection it returns closes at once.
  config.engine_creator();
  EXPECT_TRUE(std::filesystem::exists(elsewhere));
  EXPECT_TRUE(std::filesystem::exists(elsewhere + ".key"));
  EXPECT_TRUE(std::filesystem::is_directory(data_folder()));
  // Proves the redirect is complete: no second, empty database appears at the usual place.
  EXPECT_FALSE(std::filesystem::exists(data_folder() + "/pos.db"));

  // Empty LOCAL_DB would give each connection its own vanishing temporary database.
  facts_.environment["LOCAL_DB"] = "";
  // An empty value is treated as unset, unlike an empty APP_ENV, which is taken as it stands.
  EXPECT_EQ(load().db_path, data_folder() + "/pos.db");
}

// The expected source matters as much as the key: a stored key and a throwaway key are both 64
// generated characters, and only SECRET_KEY_SOURCE tells them apart.
struct SecretKeyCase {
  const char* label;
  std::optional<std::string> env;
  std::optional<std::string> file;
  bool session_file_unreadable;
  std::string expected_key;  // empty: a generated key of 64 characters
  std::string expected_source;
};

// White space is treated differently by source. The environment's value is trimmed, and a blank
// one passes the choice on to the file, whereas three spaces in the file are a key and are used as
// they are.
TEST_F(ConfigLoad, SecretKeySources) {
  const SecretKeyCase cases[] = {
      {"environment, trimmed", "  env-key\n", "file-key", false, "env-key", "environment"},
      {"blank environment counts as unset", " \t", "file-key", false, "file-key", "file"},
      {"file key of white space is used unchanged", std::nullopt, "   ", false, "   ", "file"},
      {"nothing configured: stored key", std::nullopt, std::nullopt, false, "", "generated"},
      {"session-key file unusable: throwaway key", std::nullopt, std::nullopt, true, "", "ephemeral"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A session key stored by an earlier case would otherwise be found again, and its file would
    // stand in the way of the folder that the last case puts at the same path.
    std::filesystem::remove_all(data_folder());
    facts_.environment.clear();
    if (c.env) facts_.environment["SECRET_KEY"] = *c.env;
    write_private_file(c.file ? "SECRET_KEY = \"" + *c.file + "\"\n" : "");
    // A folder in place of the file can be neither read nor written as one, whatever the user's
    // rights, so the case also works when the tests run as root.
    if (c.session_file_unreadable) std::filesystem::create_directories(data_folder() + "/session_key");
    // The shipped module's SECRET_KEY is never read.
    const Secrets module{{"SECRET_KEY", "built-into-the-executable"}};
    const Config config = load(&module);
    EXPECT_EQ(config.SECRET_KEY_SOURCE, c.expected_source);
    if (!c.expected_key.empty()) {
      EXPECT_EQ(config.SECRET_KEY, c.expected_key);
    } else {
      // The length also shows that the module's value was not taken, since that text has 25
      // characters.
      EXPECT_EQ(config.SECRET_KEY.size(), 64u);
    }
  }
}

// Whole vectors are compared, so a setting that is added, dropped or moved fails here and the list
// has to be changed along with the code.
TEST_F(ConfigLoad, ListsEverySettingInDefinitionOrder) {
  facts_.environment = {{"SECRET_KEY", "k"}};
  std::vector<std::string> names;
  for (const auto& [name, value] : load().items()) names.push_back(name);
  const std::vector<std::string> expected = {"APP_ENV",
                                             "IS_RENDER",
                                             "RENDER_PORTAL_URL",
                                             "SUPABASE_DB_POOLER_URL",
                                             "GITHUB_TOKEN",
                                             "SQLALCHEMY_DATABASE_URI",
                                             "SQLALCHEMY_TRACK_MODIFICATIONS",
                                             "SQLALCHEMY_ENGINE_OPTIONS",
                                             "SECRET_KEY",
                                             "SECRET_KEY_SOURCE",
                                             "APP_TIMEZONE",
                                             "APP_VERSION",
                                             "PERMANENT_SESSION_LIFETIME",
                                             "REMEMBER_COOKIE_DURATION",
                                             "SESSION_REFRESH_EACH_REQUEST",
                                             "MAIL_SERVER",
                                             "MAIL_PORT",
                                             "MAIL_USE_TLS",
                                             "MAIL_USE_SSL",
                                             "MAIL_USERNAME",
                                             "MAIL_PASSWORD",
                                             "MAIL_DEFAULT_SENDER",
                                             "MAIL_MAX_EMAILS",
                                             "MAIL_ASCII_ATTACHMENTS",
                                             "MAIL_TIMEOUT",
                                             "MAIL_DEBUG",
                                             "MAIL_SUPPRESS_SEND",
                                             "SUPABASE_URL",
                                             "SUPABASE_ANON_KEY",
                                             "SUPABASE_SERVICE_ROLE_KEY",
                                             "SCHEDULER_TIMEZONE",
                                             "SYNC_PUSH_BATCH_SIZE",
                                             "SYNC_CLOCK_MAX_SKEW_SECONDS"};
  EXPECT_EQ(names, expected);

  // No environment value is given for the settings below, so these are their defaults.
  const auto json = load().to_json();
  EXPECT_EQ(json.at("APP_TIMEZONE"), "Africa/Lagos");
  EXPECT_EQ(json.at("APP_VERSION"), "2.3.1");
  // Thirty days in seconds, 2592000.
  EXPECT_EQ(json.at("PERMANENT_SESSION_LIFETIME"), 30 * 24 * 3600);
  // A setting without a value is still listed, as null; only the database settings of the cloud
  // host are left out.
  EXPECT_TRUE(json.at("MAIL_MAX_EMAILS").is_null());
  EXPECT_EQ(json.at("MAIL_TIMEOUT"), 30);
  EXPECT_EQ(json.at("SYNC_PUSH_BATCH_SIZE"), 1000);
  // JSON cannot hold a function, so the listing carries a name here, while the callable is the
  // Config's engine_creator.
  EXPECT_EQ(json.at("SQLALCHEMY_ENGINE_OPTIONS").at("creator"), "create_encrypted_connection");
}

}  // namespace
}  // namespace kov::config
