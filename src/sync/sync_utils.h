// The till's permanent device identifier, kept in "device_id.txt" in a per-user data folder, with the
// small description of the computer that goes with it, and the activity notice to the sync manager.
#pragma once

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/sys/machine_facts.h"
#include "platform/sys/random.h"

namespace kov::sync {

// --- Permanent device identifier -----------------------------------------------------------------

// The operating system as the device metadata describes it.
struct SystemDescription {
  std::string system;    // "Linux", "Darwin", "Windows", ...
  std::string machine;   // hardware type: "x86_64", "AMD64", "arm64", ...
  std::string platform;  // one line: release and version of the system
};
using SystemDescriber = std::function<SystemDescription()>;
// This machine, from uname(); throws std::system_error if the system does not answer.
SystemDescription describe_this_system();

// The identifier and the metadata record: hostname, system_info, mac_address, id_source.
struct DeviceIdentifier {
  std::string identifier;
  nlohmann::json metadata;
};

// The per-user data folder: home/.local/share/Kovrinda on Linux and macOS, home/Kovrinda elsewhere
// (Windows among them, with its own separator). Not created here.
std::string app_data_folder(const sys::MachineFacts& facts);
// The same folder, created with its parents. Throws std::system_error when it cannot be created.
std::string get_app_data_path(sys::MachineFacts& facts);

// Reads, makes and keeps the identifier. The file's path is fixed, and its folder created, when the
// service is built; the file itself is read again at every call.
class DeviceIdentityService {
 public:
  // Throws std::system_error when the data folder cannot be created.
  DeviceIdentityService(sys::MachineFacts& facts, sys::Random& random,
                        SystemDescriber describe = describe_this_system);

  // The path of "device_id.txt".
  const std::string& device_id_file() const { return device_id_file_; }

  // The identifier in the file, as the file holds it (trimmed). When the file is missing, empty or not a
  // UUID: the identifier a write interrupted by a crash left in a temporary file beside it, else a new
  // random UUID; either is written whole (a temporary file, synced, then renamed into place), and a
  // damaged file is first kept aside under a name of its own. A file that cannot be read or written is
  // never replaced. When the identifier cannot be written, the first one made is returned on every
  // later call of this service, so that one run of the till stays one device; the failure is logged
  // once. Never fails because of the file; a failing machine fact throws.
  DeviceIdentifier get_unique_device_identifier();

 private:
  struct FileState {
    enum class Kind { kMissing, kSound, kBlank, kDamaged, kUnreadable };
    Kind kind;
    std::string identifier;  // kSound
  };
  FileState read_identifier();
  std::string load_or_make();
  // The temporary files an interrupted write of the identifier file left beside it.
  std::vector<std::string> leftover_temp_files() const;
  // The one sound identifier those files hold, if they agree on one.
  std::optional<std::string> recover_from(const std::vector<std::string>& temps);
  // Links the damaged file to a name of its own before it is replaced; false when that fails.
  bool keep_damaged_file();
  nlohmann::json build_metadata();

  sys::MachineFacts& facts_;
  sys::Random& random_;
  SystemDescriber describe_;
  std::string device_id_file_;
  std::mutex mutex_;
  std::optional<std::string> unsaved_identifier_;
  std::optional<std::uint64_t> random_node_;
};

// The process-wide service over the real machine, built on first use. The main program calls it before
// it builds the application, so that a data folder that cannot be created stops the start.
DeviceIdentityService& device_identity_service();
// DEVICE_ID_FILE, the path of the process-wide service's file.
const std::string& device_id_file();
// The process-wide service's get_unique_device_identifier.
DeviceIdentifier get_unique_device_identifier();

// Whether text is a UUID in a form the identifier file may hold: 8-4-4-4-12 hexadecimal digits or 32
// without hyphens, in either case, optionally in braces or after "urn:uuid:".
bool is_uuid_text(const std::string& text);
// A random (version 4) UUID, 36 lower-case characters.
std::string new_uuid4(sys::Random& random);

// --- Activity notice -----------------------------------------------------------------------------

// Who hears the notices; an empty function (the default) means nobody. The application installs
// none: the sync manager's mark_activity would do nothing, as its loop keeps a fixed pause.
void set_activity_listener(std::function<void()> listener);

// Tells the sync manager that the till is in use; sent only by the application's activity hook
// (app/factory.h). Does nothing without a listener; whatever the listener throws is dropped without a
// log line, so the notice never fails its caller.
void mark_activity() noexcept;

}  // namespace kov::sync
