// The facts of the machine the program runs on (operating system, environment, folders, names,
// network hardware address), behind one interface so that code choosing paths can be tested exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace kov::sys {

class MachineFacts {
 public:
  virtual ~MachineFacts() = default;

  // Lower-case name of the operating system: "linux", "darwin", "windows", ...
  virtual std::string os_name() const = 0;

  // Environment variables; a variable that is set to empty text is set.
  virtual std::optional<std::string> env(const std::string& name) const = 0;
  virtual void set_env(const std::string& name, const std::string& value) = 0;
  virtual void unset_env(const std::string& name) = 0;

  virtual std::string home_dir() const = 0;
  virtual std::string temp_dir() const = 0;
  virtual std::string executable_path() const = 0;
  virtual std::string host_name() const = 0;
  // The 48-bit hardware address of the machine's first network interface, if it has one.
  virtual std::optional<std::uint64_t> mac_address() const = 0;

  // Creates the folder and its missing parents; an existing folder is no error. With owner_only,
  // created folders get mode 0700 and the folder itself is set to 0700 when it existed.
  virtual std::error_code create_folders(const std::string& path, bool owner_only) = 0;
};

// The real machine, shared by the whole process.
MachineFacts& system_machine_facts();

// The real folder creation, for implementations that only change where facts come from.
std::error_code create_folders_on_disk(const std::string& path, bool owner_only);

}  // namespace kov::sys
