#include "platform/mail/mime.h"

#include <date/date.h>

#include <stdexcept>

#include "platform/crypto/crypto.h"
#include "platform/text/text.h"

namespace kov::mail {

namespace {

bool has_line_break(std::string_view text) {
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return true;
  }
  return false;
}

bool plain_ascii(std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || (c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// UTF-8 cut into pieces of at most `max_bytes`, never inside a character.
std::vector<std::string_view> utf8_chunks(std::string_view text, std::size_t max_bytes) {
  std::vector<std::string_view> chunks;
  while (!text.empty()) {
    std::size_t cut = std::min(max_bytes, text.size());
    while (cut < text.size() && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    if (cut == 0) cut = std::min(max_bytes, text.size());  // not UTF-8: cut anywhere
    chunks.push_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  return chunks;
}

std::string encoded_words(std::string_view text) {
  std::string out;
  // 45 bytes make 60 base64 characters: each word stays within 75 characters.
  for (std::string_view chunk : utf8_chunks(text, 45)) {
    if (!out.empty()) out += "\r\n ";
    out += "=?utf-8?b?" + crypto::base64_encode(chunk) + "?=";
  }
  return out;
}

std::string format_address(const Address& address) {
  if (address.display_name.empty()) return address.address;
  std::string name;
  if (!plain_ascii(address.display_name)) {
    name = encoded_words(address.display_name);
  } else if (address.display_name.find_first_of("()<>@,;:\\\".[]") != std::string::npos) {
    name = "\"";
    for (char c : address.display_name) {
      if (c == '"' || c == '\\') name.push_back('\\');
      name.push_back(c);
    }
    name += "\"";
  } else {
    name = address.display_name;
  }
  return name + " <" + address.address + ">";
}

std::string crlf_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool fits_7bit(std::string_view crlf_text) {
  std::size_t line = 0;
  for (char ch : crlf_text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c == 0) return false;
    if (ch == '\n') {
      line = 0;
    } else if (++line > 998) {
      return false;
    }
  }
  return true;
}

// One body part: its two content headers, a blank line and the encoded content ending in CRLF.
std::string body_part(std::string_view text, std::string_view subtype) {
  std::string content = crlf_lines(text);
  std::string out = "Content-Type: text/" + std::string(subtype) + "; charset=utf-8\r\n";
  if (fits_7bit(content)) {
    out += "Content-Transfer-Encoding: 7bit\r\n\r\n";
    out += content;
    if (content.size() < 2 || content.compare(content.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  } else {
    out += "Content-Transfer-Encoding: base64\r\n\r\n";
    std::string encoded = crypto::base64_encode(content);
    for (std::size_t i = 0; i < encoded.size(); i += 76) out += encoded.substr(i, 76) + "\r\n";
  }
  return out;
}

}  // namespace

Address parse_address(std::string_view text) {
  if (has_line_break(text)) throw std::invalid_argument("line break in a mail address");
  std::string_view t = text::trim_blanks(text);
  Address result;
  std::size_t open = t.rfind('<');
  if (open != std::string_view::npos && !t.empty() && t.back() == '>') {
    std::string_view name = text::trim_blanks(t.substr(0, open));
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    result.display_name = std::string(name);
    result.address = std::string(text::trim_blanks(t.substr(open + 1, t.size() - open - 2)));
  } else {
    result.address = std::string(t);
  }
  const std::string& a = result.address;
  if (a.empty() || a.find('@') == std::string::npos || a.find_first_of(" \t<>,;") != std::string::npos) {
    throw std::invalid_argument("not a mail address: '" + std::string(t) + "'");
  }
  return result;
}

std::string encode_header_text(std::string_view text) {
  if (has_line_break(text)) throw std::invalid_argument("line break in a mail header");
  if (plain_ascii(text)) return std::string(text);
  return encoded_words(text);
}

std::string format_date(std::chrono::system_clock::time_point when) {
  return date::format("%a, %d %b %Y %H:%M:%S +0000", std::chrono::floor<std::chrono::seconds>(when));
}

std::string build_mime(const Message& message, const Address& from, const std::vector<Address>& to,
                       std::chrono::system_clock::time_point date, const std::string& message_id,
                       const std::string& boundary) {
  std::string out = "From: " + format_address(from) + "\r\n";
  out += "To: ";
  std::size_t line_length = 4;
  for (std::size_t i = 0; i < to.size(); ++i) {
    std::string item = format_address(to[i]);
    if (i > 0) {
      if (line_length + item.size() + 2 > 76) {
        out += ",\r\n ";
        line_length = 1;
      } else {
        out += ", ";
        line_length += 2;
      }
    }
    out += item;
    line_length += item.size();
  }
  out += "\r\n";
  out += "Subject: " + encode_header_text(message.subject) + "\r\n";
  out += "Date: " + format_date(date) + "\r\n";
  out += "Message-ID: " + message_id + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  const bool has_text = !message.text_body.empty();
  const bool has_html = !message.html_body.empty();
  if (has_text && has_html) {
    out += "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n\r\n";
    // Plain text first: readers show the last alternative they understand.
    out += "--" + boundary + "\r\n" + body_part(message.text_body, "plain");
    out += "--" + boundary + "\r\n" + body_part(message.html_body, "html");
    out += "--" + boundary + "--\r\n";
  } else if (has_html) {
    out += body_part(message.html_body, "html");
  } else {
    out += body_part(message.text_body, "plain");
  }
  return out;
}

}  // namespace kov::mail
