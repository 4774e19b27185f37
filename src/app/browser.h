// Opening the till's own pages in the computer's default browser at start-up, without a shell and
// without waiting for the browser; a no-op where no browser can be shown.
#pragma once

#include <string>
#include <vector>

#include "platform/sys/machine_facts.h"

namespace kov::app {

// Set to anything but empty text or "0", the till opens no browser (headless machines, tests).
inline constexpr const char* NO_BROWSER_ENV = "KOVRINDA_NO_BROWSER";

class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  // Asks for url to be opened and returns at once; true when a browser launcher was started.
  // Never throws.
  virtual bool open(const std::string& url) = 0;
};

// The launcher and its arguments that open url on the machine: "xdg-open" on Linux and other Unix
// systems, "open" on macOS. Empty when nothing should be started: NO_BROWSER_ENV set, no graphical
// session (neither DISPLAY nor WAYLAND_DISPLAY) outside macOS, Windows (which opens through its shell
// interface instead), or a url that is not an http(s) address (a launcher could read it as an option).
std::vector<std::string> browser_command(const sys::MachineFacts& facts, const std::string& url);

// Starts argv[0] (looked up on PATH when it has no slash) with exactly these arguments, never
// through a shell: in a session of its own (a console interrupt does not reach it), with standard
// input and output on the null device and none of this process's other files. Does not wait for the
// program. False when argv is empty, the program is not found or the process cannot be created.
bool spawn_detached(const std::vector<std::string>& argv);

// The machine's default browser.
class SystemBrowserOpener : public BrowserOpener {
 public:
  explicit SystemBrowserOpener(const sys::MachineFacts& facts = sys::system_machine_facts())
      : facts_(facts) {}
  bool open(const std::string& url) override;

 private:
  const sys::MachineFacts& facts_;
};

}  // namespace kov::app
