/*
 * Tests the per-installation device identifier and the process-wide activity notice. The
 * identifier tests run the real service over a temporary home folder, with machine facts, random
 * bytes and the system description supplied by the test, then check three results together: the
 * identifier returned, the bytes left on disk and the exact log lines. A first start writes a new
 * identifier, later calls read it back from the file, and a damaged, empty or half-written file
 * takes one of several recovery paths. Where nothing can be saved, the service holds one
 * identifier in memory. The notice tests share one global listener, which their fixture clears
 * after each test.
 */
#include "sync/sync_utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/sys/testing.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kov::sync {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using Lines = std::vector<LogCapture::Line>;

// A version 4 identifier in lower case with hyphens. The damaged samples below are mostly cut from
// it or built around it, so changing its length or form changes what they prove.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Stricter than what the service accepts from a file: lower case and hyphens are required, the
// third group must start with 4 and the fourth with 8, 9, a or b. It is meant for identifiers the
// service made itself; an upper-case one read from disk would fail here.
bool is_canonical_v4(const std::string& text) {
  static const std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(text, v4);
}

// Reads in binary so that a stray line end shows up in a comparison. A file that is missing gives
// the same empty string as an empty one, so tests that care about the difference ask the file
// system.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The unnamed stream is closed at the end of the statement, so the content is on disk before the
// service is called. The folder must already exist, which is why tests build the service first.
void put(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The three parts are joined by hyphens into the metadata's system_info, which
// MetadataDescribesTheComputer compares literally.
SystemDescription fixed_system() { return {"Linux", "x86_64", "6.1.0-18-amd64 #1 SMP Debian"}; }

TEST(DeviceIdFolder, FollowsTheOperatingSystem) {
  struct Row {
    const char* os;
    const char* home;
    const char* folder;
  };
  // An unlisted system such as freebsd gets the folder directly under the home, and windows joins
  // with backslashes. The home ending in a slash must not produce a doubled one.
  const Row rows[] = {
      {"linux", "/home/till", "/home/till/.local/share/Kovrinda"},
      {"darwin", "/Users/till", "/Users/till/.local/share/Kovrinda"},
      {"windows", "C:\\Users\\till", "C:\\Users\\till\\Kovrinda"},
      {"freebsd", "/home/till", "/home/till/Kovrinda"},
      // The name is compared in lower case, by its beginning.
      {"Linux", "/home/till", "/home/till/.local/share/Kovrinda"},
      {"linux-gnu", "/home/till/", "/home/till/.local/share/Kovrinda"},
      {"darwin23", "/Users/till", "/Users/till/.local/share/Kovrinda"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.os);
    sys::TestMachineFacts facts;
    facts.os = row.os;
    facts.home = row.home;
    EXPECT_EQ(app_data_folder(facts), row.folder);
  }
}

// A till whose home is a temporary folder; the service is built per test, as at each start.
class DeviceIdentity : public ::testing::Test {
 protected:
  // The members are already built when this body runs, so home_ has its path by now. It must be
  // set before make(), because the service fixes its folder on construction.
  DeviceIdentity() { facts_.home = home_.str(); }

  // Successive calls act as restarts over the same home. Tests change facts_ after the service is
  // built and expect it to notice, so the service has to look at the fixture's object, not at a
  // copy.
  DeviceIdentityService make() { return DeviceIdentityService(facts_, random_, fixed_system); }
  std::string folder() const { return home_.str() + "/.local/share/Kovrinda"; }
  std::string file() const { return folder() + "/device_id.txt"; }
  Lines lines() const { return log_.lines(); }
  // The names in the identifier's folder.
  std::set<std::string> files_beside() const {
    // Iterating a folder that does not exist throws, so this is for use after a service has
    // created it.
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder())) out.insert(entry.path().filename().string());
    return out;
  }
  // The lines written after the first `before` ones.
  Lines lines_since(std::size_t before) const {
    // The clamp keeps the start iterator within the vector: with 2 lines captured and `before` at
    // 5, the result is empty.
    const Lines all = log_.lines();
    return Lines(all.begin() + static_cast<long>(std::min(before, all.size())), all.end());
  }

  testing::TempDir home_;
  sys::TestMachineFacts facts_;
  sys::TestRandom random_;
  LogCapture log_{"app"};
};

// Construction makes the folder but no identifier; the file appears at the first request. The
// exact list also proves that one folder creation was asked for, not one per path level.
TEST_F(DeviceIdentity, FolderIsCreatedWhenTheServiceIsBuilt) {
  ASSERT_FALSE(fs::exists(folder()));
  DeviceIdentityService service = make();
  EXPECT_EQ(service.device_id_file(), file());
  EXPECT_TRUE(fs::is_directory(folder()));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(facts_.created_folders, std::vector<std::string>{folder()});
}

// A folder that cannot be made at start is fatal, unlike one lost later, where the service falls
// back to an identifier for the run.
TEST_F(DeviceIdentity, FolderThatCannotBeCreatedStopsTheService) {
  facts_.denied_folders = {home_.str()};
  EXPECT_THROW(make(), std::system_error);
}

TEST_F(DeviceIdentity, MissingFileGetsANewIdentifierThatLasts) {
  // This service is a temporary, gone at the end of the statement, so what next_start returns
  // below can have come from nowhere but the file.
  const std::string first = make().get_unique_device_identifier().identifier;
  EXPECT_TRUE(is_canonical_v4(first)) << first;
  EXPECT_EQ(slurp(file()), first);  // exactly 36 characters, no line end
  EXPECT_EQ(lines(), (Lines{{spdlog::level::info, "New permanent Device ID created: " + first}}));

  // The same service later, and a fresh one as at the next start, read it back.
  DeviceIdentityService next_start = make();
  EXPECT_EQ(next_start.get_unique_device_identifier().identifier, first);
  EXPECT_EQ(next_start.get_unique_device_identifier().identifier, first);
  EXPECT_EQ(slurp(file()), first);
  // One creation plus two loads: each request reads the file again and logs it.
  EXPECT_EQ(lines().size(), 3u);
  EXPECT_EQ(lines().back(), (LogCapture::Line{spdlog::level::debug, "Device ID loaded from file: " + first}));
}

TEST_F(DeviceIdentity, ValidFileIsReturnedAsWrittenAndNeverRewritten) {
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  struct Row {
    std::string content;
    std::string identifier;
  };
  // Surrounding white space is dropped, but letter case, missing hyphens, braces and the urn
  // prefix are kept. The identifier is treated as text, so normalising it would give an existing
  // till a different identity.
  const std::vector<Row> rows = {
      {kId, kId},
      {std::string(kId) + "\n", kId},
      {std::string(kId) + "\r\n", kId},
      {"  \t" + std::string(kId) + "  ", kId},
      {upper, upper},
      {"0f8fad5bd9cb469fa16570867728950e", "0f8fad5bd9cb469fa16570867728950e"},
      {"{" + std::string(kId) + "}", "{" + std::string(kId) + "}"},
      {"urn:uuid:" + std::string(kId), "urn:uuid:" + std::string(kId)},
  };
  DeviceIdentityService service = make();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.content);
    put(file(), row.content);
    // Taken just before the call, so lines_since shows what this one request logged and not the
    // rows before it.
    const std::size_t before = lines().size();
    EXPECT_EQ(service.get_unique_device_identifier().identifier, row.identifier);
    EXPECT_EQ(slurp(file()), row.content);
    const Lines after = lines_since(before);
    EXPECT_EQ(after, (Lines{{spdlog::level::debug, "Device ID loaded from file: " + row.identifier}}));
  }
}

// An interrupted write of the old kind left an empty file (or one of zero bytes): not silently a new
// identity, but one with a warning that names the file.
TEST_F(DeviceIdentity, EmptyFileIsReplacedAfterAWarning) {
  DeviceIdentityService service = make();
  // The third content is 36 zero bytes, the length of a real identifier, so a check of the length
  // alone would not catch it.
  for (const std::string& content : {std::string(), std::string("   \n\t "), std::string(36, '\0')}) {
    put(file(), content);
    const std::size_t before = lines().size();
    const std::string id = service.get_unique_device_identifier().identifier;
    EXPECT_TRUE(is_canonical_v4(id));
    EXPECT_EQ(slurp(file()), id);
    const Lines after = lines_since(before);
    EXPECT_EQ(after, (Lines{{spdlog::level::warn, file() + " is empty, as an interrupted write leaves it"},
                            {spdlog::level::info, "New permanent Device ID created: " + id}}));
  }
  // No damaged copy is left here: an empty file holds nothing worth keeping, unlike the invalid
  // ones in the next test.
  EXPECT_EQ(files_beside(), std::set<std::string>{"device_id.txt"});
}

// A damaged file is kept aside under a name of its own before a new identifier takes its place; the
// file is never truncated in place (the kept name is the old file itself).
TEST_F(DeviceIdentity, InvalidFileIsKeptAsideAndReplacedAfterAWarningNamingThePath) {
  DeviceIdentityService service = make();
  const std::string id(kId);
  // Each sample is a near miss: one character too many or too few, a g as last digit, a hyphen
  // moved while the length stays 36, an unclosed brace, two identifiers, a prefix without urn. The
  // vector type is spelled out because literals and strings are mixed in the list.
  for (const std::string& content : std::vector<std::string>{
           "not-a-uuid", id + "x", id.substr(0, 35), "0f8fad5b-d9cb-469f-a165-70867728950g",
           "0f8fad5bd-9cb-469f-a165-70867728950e", "{" + id, id + " " + id, "uuid:" + id}) {
    SCOPED_TRACE(content);
    // Removes the copy kept for the previous row, otherwise the count of two names below would
    // fail from the second row on. The loop walks a returned set, so deleting files does not
    // disturb it.
    for (const auto& name : files_beside())
      if (name != "device_id.txt") fs::remove(folder() + "/" + name);
    put(file(), content);
    const std::size_t before = lines().size();
    const std::string fresh = service.get_unique_device_identifier().identifier;
    EXPECT_TRUE(is_canonical_v4(fresh));
    EXPECT_EQ(slurp(file()), fresh);
    const std::set<std::string> names = files_beside();
    ASSERT_EQ(names.size(), 2u);
    // The set is sorted and device_id.txt is a prefix of the kept name, so it comes first and the
    // kept file is the last entry. The size assertion above must stay ahead of these dereferences.
    const std::string kept = *names.begin() == "device_id.txt" ? *names.rbegin() : *names.begin();
    EXPECT_TRUE(std::regex_match(kept, std::regex(R"(device_id\.txt\.damaged-[0-9a-f]{8})"))) << kept;
    EXPECT_EQ(slurp(folder() + "/" + kept), content);
    const Lines after = lines_since(before);
    EXPECT_EQ(
        after,
        (Lines{{spdlog::level::warn, "Error reading " + file() + ": badly formed hexadecimal UUID string"},
               {spdlog::level::warn, "The damaged identifier file is kept as " + folder() + "/" + kept},
               {spdlog::level::info, "New permanent Device ID created: " + fresh}}));
  }
}

// A crash between the write of the temporary file and its rename leaves the identifier there: it is
// taken back rather than replaced by a new one, and the leftovers are cleared.
TEST_F(DeviceIdentity, AnInterruptedWriteIsRecoveredFromItsTemporaryFile) {
  const std::string other = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  struct Row {
    const char* name;
    std::optional<std::string> main;  // nullopt: no device_id.txt
    std::vector<std::string> temps;
    bool recovers;
  };
  // A partial file is ignored, so two whole copies that agree still win. When two whole ones
  // differ there is no telling which was in use, and a new identifier is made.
  const std::vector<Row> rows = {
      {"no file, sound temporary file", std::nullopt, {kId}, true},
      {"empty file, sound temporary file", "", {std::string(kId) + "\n"}, true},
      {"two that agree, one partial", std::nullopt, {kId, std::string(kId).substr(0, 20), kId}, true},
      {"only a partial one", std::nullopt, {std::string(kId).substr(0, 20)}, false},
      {"two that disagree", "", {kId, other}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(folder());
    // Built before the files are put in place, both because put() needs the folder and because
    // recovery happens at the request, not at construction.
    DeviceIdentityService service = make();
    if (row.main) put(file(), *row.main);
    for (std::size_t i = 0; i < row.temps.size(); ++i)
      put(file() + ".tmp-00000000000000a" + std::to_string(i), row.temps[i]);
    const std::string got = service.get_unique_device_identifier().identifier;
    if (row.recovers) {
      EXPECT_EQ(got, kId);
      // The capture also holds the lines of earlier rows, so just the last one is compared.
      EXPECT_EQ(lines().back(), (LogCapture::Line{spdlog::level::warn,
                                                  "Device ID " + std::string(kId) +
                                                      " recovered from the file an interrupted write left"}));
    } else {
      EXPECT_TRUE(is_canonical_v4(got));
      EXPECT_NE(got, kId);
      EXPECT_NE(got, other);
    }
    EXPECT_EQ(slurp(file()), got);
    // Holds for both outcomes: temporary files are cleared even when nothing could be recovered
    // from them.
    EXPECT_EQ(files_beside(), std::set<std::string>{"device_id.txt"});
    EXPECT_EQ(make().get_unique_device_identifier().identifier, got) << "the next start reads it back";
  }
}

// The folder is fixed at start and not made again, so a folder removed while the till runs makes the
// file unwritable: one identifier must still serve the whole run.
TEST_F(DeviceIdentity, UnwritableFolderKeepsOneIdentifierForTheRun) {
  DeviceIdentityService service = make();
  fs::remove_all(folder());
  const std::string first = service.get_unique_device_identifier().identifier;
  EXPECT_TRUE(is_canonical_v4(first));
  const Lines expected = {
      {spdlog::level::err, "Could not save permanent ID: No such file or directory"},
      {spdlog::level::warn,
       "Device ID " + first + " is kept for this run only; the next start will make another"},
  };
  // There is no read warning in the list: a missing file looks like an ordinary first start, and
  // the trouble shows when saving.
  EXPECT_EQ(lines(), expected);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(service.get_unique_device_identifier().identifier, first);
  EXPECT_EQ(lines(), expected);  // the failure is logged once
  EXPECT_FALSE(fs::exists(folder()));
}

// A path that can be neither read nor written (here a folder in the file's place, which holds even for
// root): the read warning, then the save error, and still one identifier for the run.
TEST_F(DeviceIdentity, UnreadableAndUnwritableFileKeepsOneIdentifier) {
  DeviceIdentityService service = make();
  fs::create_directory(file());
  const std::string first = service.get_unique_device_identifier().identifier;
  // No line about a kept copy appears: a path that cannot be read is left where it is, while
  // readable but badly formed text is moved aside.
  const Lines expected = {
      {spdlog::level::warn, "Error reading " + file() + ": Is a directory"},
      {spdlog::level::err,
       "Could not save permanent ID: " + file() + " could not be read and is left as it is"},
      {spdlog::level::warn,
       "Device ID " + first + " is kept for this run only; the next start will make another"},
  };
  EXPECT_EQ(lines(), expected);
  EXPECT_EQ(service.get_unique_device_identifier().identifier, first);
  EXPECT_EQ(lines(), expected);
}

TEST_F(DeviceIdentity, ReadOnlyInvalidFileKeepsOneIdentifier) {
  // Root ignores permission bits, so the save would succeed and the test would prove nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes read-only files";
  DeviceIdentityService service = make();
  put(file(), "not-a-uuid");
  // Replaces the whole mode with owner read. The folder stays writable, so a rename could still
  // replace the file; the test requires that a read-only file is respected all the same.
  fs::permissions(file(), fs::perms::owner_read);
  const std::string first = service.get_unique_device_identifier().identifier;
  EXPECT_EQ(service.get_unique_device_identifier().identifier, first);
  EXPECT_EQ(slurp(file()), "not-a-uuid");
  // Still three after two requests, so the second one logged nothing. It also guards the index
  // below.
  ASSERT_EQ(lines().size(), 3u);
  EXPECT_EQ(lines()[1],
            (LogCapture::Line{spdlog::level::err, "Could not save permanent ID: Permission denied"}));
}

TEST_F(DeviceIdentity, MetadataDescribesTheComputer) {
  facts_.host = "till-01";
  facts_.mac = 0x001A2B3C4D5EULL;
  const DeviceIdentifier got = make().get_unique_device_identifier();
  // The whole object is compared, so an added or renamed key fails too.
  EXPECT_EQ(got.metadata, (nlohmann::json{{"hostname", "till-01"},
                                          {"system_info", "Linux-x86_64-6.1.0-18-amd64 #1 SMP Debian"},
                                          {"mac_address", "001a2b3c4d5e"},
                                          {"id_source", "File-Based Permanent ID"}}));
}

TEST_F(DeviceIdentity, HardwareAddressIsTwelveLowerCaseDigits) {
  struct Row {
    std::optional<std::uint64_t> mac;
    const char* text;
  };
  const Row rows[] = {
      {0x001A2B3C4D5EULL, "001a2b3c4d5e"},
      {0x000000000001ULL, "000000000001"},
      {0xFFFFFFFFFFFFULL, "ffffffffffff"},
  };
  // One service serves all rows while facts_.mac changes, so the address has to be looked up at
  // each request. The value 1 must come out padded to 000000000001.
  DeviceIdentityService service = make();
  for (const Row& row : rows) {
    facts_.mac = row.mac;
    EXPECT_EQ(service.get_unique_device_identifier().metadata["mac_address"], row.text);
  }
  // Without an interface: a random address with the multicast bit (lowest bit of the first octet) set,
  // the same at every call.
  facts_.mac = std::nullopt;
  const std::string random_mac = service.get_unique_device_identifier().metadata["mac_address"];
  ASSERT_EQ(random_mac.size(), 12u);
  EXPECT_TRUE(std::regex_match(random_mac, std::regex("^[0-9a-f]{12}$")));
  // The first two digits are the first octet: a3 is 163, whose lowest bit is 1, while a2 would
  // give 0.
  EXPECT_EQ(std::stoi(random_mac.substr(0, 2), nullptr, 16) & 1, 1);
  EXPECT_EQ(service.get_unique_device_identifier().metadata["mac_address"], random_mac);
}

TEST_F(DeviceIdentity, FailingSystemFactReachesTheCaller) {
  // The return type is written out because a lambda that does nothing but throw would be deduced
  // as void. Construction stands outside EXPECT_THROW, so it must not call the function yet.
  DeviceIdentityService service(facts_, random_, []() -> SystemDescription {
    throw std::system_error(std::make_error_code(std::errc::io_error), "uname");
  });
  EXPECT_THROW(service.get_unique_device_identifier(), std::system_error);
}

TEST(DeviceIdText, NewIdentifiersAreVersion4AndDistinct) {
  sys::TestRandom random;
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = new_uuid4(random);
    EXPECT_TRUE(is_canonical_v4(id)) << id;
    EXPECT_TRUE(is_uuid_text(id));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
  // Every bit outside the version and variant comes from the source: all-ones bytes stay ones.
  random.queue(std::string(16, '\xff'));
  // In the seventh byte ff becomes 4f for the version, and in the ninth ff becomes bf, its top two
  // bits forced to 10.
  EXPECT_EQ(new_uuid4(random), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  random.queue(std::string(16, '\0'));
  // The same two bytes from zero: 00 becomes 40 and 00 becomes 80, and nothing else is set.
  EXPECT_EQ(new_uuid4(random), "00000000-0000-4000-8000-000000000000");
}

TEST(DeviceIdText, ThisSystemDescribesItself) {
  // Asks the real machine, whose answers differ from host to host, so nothing beyond non-empty
  // text can be required.
  const SystemDescription d = describe_this_system();
  EXPECT_FALSE(d.system.empty());
  EXPECT_FALSE(d.machine.empty());
  EXPECT_FALSE(d.platform.empty());
}

// --- Activity notice -----------------------------------------------------------------------------

class ActivityNotice : public ::testing::Test {
 protected:
  // The listener outlives a test, and some listeners capture locals of the test body by reference.
  // Clearing it keeps a later notice from calling into variables that are gone.
  ~ActivityNotice() override { set_activity_listener(nullptr); }
  LogCapture everything_{""};
};

TEST_F(ActivityNotice, WithoutASyncManagerDoesNothing) {
  set_activity_listener(nullptr);
  EXPECT_NO_THROW(mark_activity());
  EXPECT_TRUE(everything_.lines().empty());
}

TEST_F(ActivityNotice, ReachesTheListenerOncePerNotice) {
  // A plain int is enough because the listener runs on the calling thread, before mark_activity
  // returns.
  int calls = 0;
  set_activity_listener([&] { ++calls; });
  mark_activity();
  mark_activity();
  EXPECT_EQ(calls, 2);
  set_activity_listener(nullptr);
  mark_activity();
  EXPECT_EQ(calls, 2);
}

TEST_F(ActivityNotice, SwallowsEveryFailureSilently) {
  set_activity_listener([] { throw std::runtime_error("sync manager broke"); });
  EXPECT_NO_THROW(mark_activity());
  // An int is not a std::exception, so this passes only if the notice catches everything.
  set_activity_listener([] { throw 7; });
  EXPECT_NO_THROW(mark_activity());
  set_activity_listener([] { throw std::bad_alloc(); });
  EXPECT_NO_THROW(mark_activity());
  EXPECT_TRUE(everything_.lines().empty());
}

TEST_F(ActivityNotice, ServesManyRequestThreadsWhileTheListenerChanges) {
  // Atomic because up to eight threads may run the listener at the same moment.
  std::atomic<int> calls{0};
  auto count = [&] { calls.fetch_add(1); };
  set_activity_listener(count);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) mark_activity();
    });
  }
  // Odd steps set the counter and even steps clear it, while the threads send 16000 notices in
  // all. The cast gives both branches of the conditional one type.
  for (int i = 0; i < 200; ++i) set_activity_listener(i % 2 ? std::function<void()>(count) : nullptr);
  set_activity_listener(count);
  // The threads must end before the counter goes out of scope.
  for (auto& t : threads) t.join();
  // Notices that met a cleared listener were dropped, so the total cannot be predicted. This last
  // call, with the listener set and no other thread running, guarantees the one that is checked.
  mark_activity();
  EXPECT_GE(calls.load(), 1);
}

}  // namespace
}  // namespace kov::sync
