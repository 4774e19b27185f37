// Sending e-mail over SMTP through libcurl: plain, STARTTLS or implicit TLS, with login.
// Errors are one-line exceptions that never carry the password.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

#include "platform/mail/mime.h"

namespace kov::mail {

struct Settings {
  std::string server;
  int port = 587;
  bool use_tls = true;   // STARTTLS after connecting; the server must offer it
  bool use_ssl = false;  // TLS from the first byte (usually port 465); wins over use_tls
  std::string username;  // login only when both username and password are set
  std::string password;
  std::string default_sender;  // "Name <addr>" or "addr", for messages that name no sender
  bool verify_tls = true;
  std::chrono::milliseconds connect_timeout{10000};
  // The whole exchange. A mail server that stops answering must not hold a request thread.
  std::chrono::milliseconds timeout{30000};
  // Name given in EHLO; empty: this machine's host name.
  std::string local_hostname;
  // Build and check each message but hand nothing to a server (test and demo installs).
  bool suppress_send = false;
};

enum class Failure {
  InvalidMessage,  // no sender, no recipient, a malformed address: nothing was sent
  Connect,         // no route, refused, name not resolved
  Tls,             // STARTTLS refused or the TLS handshake / certificate failed
  Authentication,  // the server refused the login
  Refused,         // the server refused the sender, a recipient or the message
  Timeout,
  Other,
};

class MailError : public std::runtime_error {
 public:
  MailError(Failure failure, const std::string& message) : std::runtime_error(message), failure_(failure) {}
  Failure failure() const { return failure_; }
  // A short name of the failure for messages shown to the owner ("AuthenticationError", ...).
  const char* kind_name() const;

 private:
  Failure failure_;
};

class Sender {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  explicit Sender(Settings settings, WallClock now = std::chrono::system_clock::now);
  virtual ~Sender() = default;

  // Builds the MIME message and hands it to the server; returns once the server accepted it.
  // Thread-safe: each call makes its own connection. Throws MailError. With suppress_send the
  // message is built and checked only.
  virtual void send(const Message& message);

  const Settings& settings() const { return settings_; }

 private:
  Settings settings_;
  WallClock now_;
};

}  // namespace kov::mail
