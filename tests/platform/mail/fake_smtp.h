// A tiny SMTP server for tests: plain text (no TLS) on a free loopback port. It records the
// conversation of each connection: EHLO name, login, envelope and the message after DATA.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/crypto/crypto.h"
#include "support/loopback.h"

namespace kov::testing {

// What one connection said. A repeated EHLO, AUTH or MAIL FROM overwrites the earlier value, while
// recipients and message lines are appended.
struct SmtpSession {
  std::string ehlo;
  std::string auth;  // the decoded PLAIN credentials, "\0user\0password"
  std::string mail_from;
  std::vector<std::string> rcpt_to;
  std::string data;  // with the dot-stuffing undone, CRLF line ends
  bool quit = false;
};

// Sets how the server answers. Only 235 accepts a login; any other auth_reply sends the 535 line.
struct SmtpScript {
  bool offer_auth = true;
  int auth_reply = 235;           // 535 refuses the login
  std::string refused_recipient;  // answered 550
};

class FakeSmtpServer {
 public:
  using Script = SmtpScript;

  FakeSmtpServer() : FakeSmtpServer(Script()) {}
  explicit FakeSmtpServer(Script script) : script_(script), raw_([this](int fd) { serve(fd); }) {}

  int port() const { return raw_.port(); }
  int connections() const { return raw_.connections(); }
  // Returns a copy made under the lock, since connections may still be adding theirs. A session
  // shows up only after its QUIT or once its connection has ended.
  std::vector<SmtpSession> sessions() {
    std::lock_guard lock(mutex_);
    return sessions_;
  }

 private:
  static std::string strip_angles(std::string text) {
    std::size_t open = text.find('<');
    std::size_t close = text.rfind('>');
    if (open != std::string::npos && close != std::string::npos && close > open) {
      return text.substr(open + 1, close - open - 1);
    }
    return text;
  }
  // Only the line is upper-cased, so the prefix must be given in capitals. The cast is needed
  // because toupper is undefined for negative char values.
  static bool starts_with_nocase(const std::string& line, const std::string& prefix) {
    if (line.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (std::toupper(static_cast<unsigned char>(line[i])) != prefix[i]) return false;
    }
    return true;
  }

  // Runs one connection from greeting to end. The session is stored once: in the QUIT branch,
  // which returns, or after the loop when the client goes away without it.
  void serve(int fd) {
    SmtpSession session;
    write_all(fd, "220 fake.test ESMTP\r\n");
    std::string line;
    while (read_line(fd, &line)) {
      if (starts_with_nocase(line, "EHLO ")) {
        session.ehlo = line.substr(5);
        // "250-" announces further lines and "250 " ends the reply. STARTTLS is not offered in
        // either form, which the TLS failure test relies on.
        write_all(fd, script_.offer_auth ? "250-fake.test\r\n250-AUTH PLAIN\r\n250 8BITMIME\r\n"
                                         : "250-fake.test\r\n250 8BITMIME\r\n");
      } else if (starts_with_nocase(line, "AUTH PLAIN")) {
        // "AUTH PLAIN " is 11 characters long, so credentials sent along start at index 11.
        // Without them the client is prompted with 334 and they come on the next line.
        std::string encoded = line.size() > 11 ? line.substr(11) : "";
        if (encoded.empty()) {
          write_all(fd, "334 \r\n");
          if (!read_line(fd, &encoded)) break;
        }
        // Stored before the verdict, so a refused login is recorded as well.
        session.auth = kov::crypto::base64_decode(encoded);
        write_all(fd, script_.auth_reply == 235 ? "235 2.7.0 Accepted\r\n" : "535 5.7.8 Bad credentials\r\n");
      } else if (starts_with_nocase(line, "MAIL FROM:")) {
        session.mail_from = strip_angles(line.substr(10));
        write_all(fd, "250 OK\r\n");
      } else if (starts_with_nocase(line, "RCPT TO:")) {
        std::string rcpt = strip_angles(line.substr(8));
        if (rcpt == script_.refused_recipient) {
          write_all(fd, "550 5.1.1 No such user\r\n");
        } else {
          // Only accepted recipients are kept; a refused one leaves no trace in the session.
          session.rcpt_to.push_back(rcpt);
          write_all(fd, "250 OK\r\n");
        }
      } else if (starts_with_nocase(line, "DATA")) {
        write_all(fd, "354 Go ahead\r\n");
        std::string data_line;
        while (read_line(fd, &data_line) && data_line != ".") {
          // The end mark is tested before the stuffed dot is removed, so a sent ".." is stored as
          // "." and does not end the message.
          if (!data_line.empty() && data_line[0] == '.') data_line.erase(0, 1);
          session.data += data_line + "\r\n";
        }
        write_all(fd, "250 OK queued\r\n");
      } else if (starts_with_nocase(line, "QUIT")) {
        session.quit = true;
        {
          // Recorded before the reply, so that a client that has its 221 finds the session here.
          std::lock_guard lock(mutex_);
          sessions_.push_back(session);
        }
        write_all(fd, "221 Bye\r\n");
        return;
      } else if (starts_with_nocase(line, "RSET") || starts_with_nocase(line, "NOOP")) {
        write_all(fd, "250 OK\r\n");
      } else {
        write_all(fd, "502 Not implemented\r\n");
      }
    }
    std::lock_guard lock(mutex_);
    sessions_.push_back(session);
  }

  Script script_;
  std::mutex mutex_;
  std::vector<SmtpSession> sessions_;
  RawServer raw_;  // last: its thread stops before the members it uses go away
};

}  // namespace kov::testing
