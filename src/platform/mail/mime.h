// Building an e-mail message as MIME text: headers, encoded subject and names, plain and HTML
// alternatives. Kept apart from the SMTP transport so that it can be checked on its own.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kov::mail {

struct Message {
  std::string subject;
  // "addr@example.com" or "Display Name <addr@example.com>"; empty: the sender's default.
  std::string sender;
  std::vector<std::string> recipients;
  std::string text_body;  // UTF-8
  std::string html_body;  // UTF-8
};

struct Address {
  std::string display_name;  // may be empty
  std::string address;       // the bare addr-spec used in the SMTP envelope
};

// Splits "Name <addr>" or "addr"; throws std::invalid_argument for text without an address or
// with a line break (which would let a value forge headers).
Address parse_address(std::string_view text);

// A header value as RFC 2047 encoded words when it is not plain ASCII, folded to short lines.
std::string encode_header_text(std::string_view text);

// "Mon, 21 Dec 2026 06:16:52 +0000".
std::string format_date(std::chrono::system_clock::time_point when);

// The whole message, CRLF line ends, ready for SMTP DATA (before dot-stuffing). `from` is the
// resolved sender; `message_id` the full "<...>" form.
std::string build_mime(const Message& message, const Address& from, const std::vector<Address>& to,
                       std::chrono::system_clock::time_point date, const std::string& message_id,
                       const std::string& boundary);

}  // namespace kov::mail
