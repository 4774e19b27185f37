/*
 * Sends messages through the mail sender to a fake SMTP server and checks what arrived: the login,
 * the envelope, the headers and the MIME parts. A test points plain settings at the server's port,
 * sends, then reads the recorded sessions. Other tests check the typed errors for failed or
 * unusable sends, and the last group calls the MIME helpers with no server at all. The clock is
 * fixed, so the Date header can be compared literally.
 */
#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "platform/mail/fake_smtp.h"
#include "platform/mail/sender.h"

namespace kov::mail {
namespace {

using namespace std::chrono_literals;
using kov::testing::FakeSmtpServer;

// Distinctive on purpose: the failure test searches error texts for it, and a common word could
// turn up there by chance.
constexpr const char* kPassword = "pa55-w0rd-never-shown";

std::chrono::system_clock::time_point fixed_now() {
  return std::chrono::sys_days(std::chrono::year{2026} / 12 / 21) + 6h + 16min + 52s;
}

// TLS is off because the fake server speaks plain text only. The default sender is used for
// messages that name none.
Settings plain_settings(int port) {
  Settings s;
  s.server = "127.0.0.1";
  s.port = port;
  s.use_tls = false;
  s.username = "shop@example.com";
  s.password = kPassword;
  s.default_sender = "Kovrinda <shop@example.com>";
  s.connect_timeout = 2000ms;
  s.timeout = 5000ms;
  s.local_hostname = "till.local";
  return s;
}

// Returns the unfolded value of the first header with this exact name, or an empty string. The
// search includes the line break before the name, so a name inside another header or value does
// not match. The message's own headers come before those of its parts, so they are found first.
std::string header(const std::string& data, const std::string& name) {
  std::size_t at = data.find("\r\n" + name + ": ");
  // The very first header has no line break before it and needs this separate test.
  if (data.compare(0, name.size() + 2, name + ": ") == 0)
    at = 0;
  else if (at == std::string::npos)
    return "";
  else
    at += 2;
  std::size_t start = at + name.size() + 2;
  std::string value;
  // Unfold continuation lines.
  for (std::size_t end = data.find("\r\n", start);; end = data.find("\r\n", start)) {
    value += data.substr(start, end - start);
    // A following line that starts with a blank or tab continues the value. That blank is kept and
    // only the line break is dropped.
    if (end + 2 >= data.size() || (data[end + 2] != ' ' && data[end + 2] != '\t')) break;
    start = end + 2;
  }
  return value;
}

// Decodes "=?utf-8?b?...?=" words separated by folding blanks.
std::string decode_words(const std::string& value) {
  std::string out;
  std::size_t pos = 0;
  while ((pos = value.find("=?utf-8?b?", pos)) != std::string::npos) {
    // The opening mark is 10 characters long. Base64 has no "?", so the next "?=" is the end of
    // the word. Text outside encoded words is not returned.
    std::size_t end = value.find("?=", pos + 10);
    out += kov::crypto::base64_decode(value.substr(pos + 10, end - pos - 10));
    pos = end + 2;
  }
  return out;
}

TEST(MailSender, HoldsAWholeConversationWithTheServer) {
  FakeSmtpServer server;
  Sender sender(plain_settings(server.port()), fixed_now);
  // No sender is set on the message, so both the From header and the envelope must come from the
  // default sender.
  Message m;
  m.subject = "Kovrinda — Password Reset Request";
  // The second recipient has a display name, which belongs in the To header but must be stripped
  // for the envelope.
  m.recipients = {"ada@example.com", "Obi Okafor <obi@example.com>"};
  // The line with a leading dot checks dot-stuffing: it must arrive whole after the server removes
  // one dot. The bare line feeds must arrive as CRLF.
  m.text_body = "Hi there,\n\n.a line that starts with a dot\nLink: https://x/reset/abc";
  m.html_body = "<p>Hi ₦ there</p>";
  sender.send(m);

  auto sessions = server.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  const auto& s = sessions[0];
  EXPECT_EQ(s.ehlo, "till.local");
  // The length is given because the text starts with a NUL, where a plain string constructor would
  // stop: 1 + 16 + 1 = 18 characters.
  EXPECT_EQ(s.auth, std::string("\0shop@example.com\0", 18) + kPassword);
  EXPECT_EQ(s.mail_from, "shop@example.com");
  EXPECT_EQ(s.rcpt_to, (std::vector<std::string>{"ada@example.com", "obi@example.com"}));
  EXPECT_TRUE(s.quit);

  const std::string& d = s.data;
  EXPECT_EQ(header(d, "From"), "Kovrinda <shop@example.com>");
  EXPECT_EQ(header(d, "To"), "ada@example.com, Obi Okafor <obi@example.com>");
  EXPECT_EQ(decode_words(header(d, "Subject")), m.subject);
  EXPECT_EQ(header(d, "Date"), "Mon, 21 Dec 2026 06:16:52 +0000");
  EXPECT_EQ(header(d, "MIME-Version"), "1.0");
  const std::string id = header(d, "Message-ID");
  EXPECT_EQ(id.front(), '<');
  EXPECT_NE(id.find("@example.com>"), std::string::npos) << id;
  const std::string type = header(d, "Content-Type");
  ASSERT_EQ(type.rfind("multipart/alternative; boundary=\"", 0), 0u) << type;
  // The text up to and including the opening quote is 33 characters. Taking 34 off the length
  // drops the closing quote too.
  const std::string boundary = type.substr(33, type.size() - 34);

  // Plain text first, then HTML (base64, since it is not ASCII), then the closing boundary.
  std::size_t text_at = d.find("--" + boundary + "\r\nContent-Type: text/plain; charset=utf-8\r\n");
  std::size_t html_at = d.find("--" + boundary + "\r\nContent-Type: text/html; charset=utf-8\r\n");
  std::size_t end_at = d.find("--" + boundary + "--\r\n");
  ASSERT_NE(text_at, std::string::npos);
  ASSERT_NE(html_at, std::string::npos);
  ASSERT_NE(end_at, std::string::npos);
  // Order matters in multipart/alternative: mail programs prefer the last part they can show, so
  // HTML has to follow the plain text.
  EXPECT_LT(text_at, html_at);
  EXPECT_LT(html_at, end_at);
  EXPECT_NE(
      d.find("Content-Transfer-Encoding: 7bit\r\n\r\nHi there,\r\n\r\n.a line that starts with a dot\r\n"
             "Link: https://x/reset/abc\r\n"),
      std::string::npos);
  std::size_t b64_at = d.find("Content-Transfer-Encoding: base64\r\n\r\n", html_at);
  ASSERT_NE(b64_at, std::string::npos);
  // Skips the header line and the blank line after it, 33 + 4 = 37 characters. The 19-byte body
  // gives 28 base64 characters, so reading one line gets it whole.
  b64_at += 37;
  std::string encoded = d.substr(b64_at, d.find("\r\n", b64_at) - b64_at);
  EXPECT_EQ(kov::crypto::base64_decode(encoded), "<p>Hi ₦ there</p>");
}

TEST(MailSender, UsesTheMessageSenderAndLogsInOnlyWithCredentials) {
  FakeSmtpServer server;
  Settings settings = plain_settings(server.port());
  // The password stays set, so this shows that an empty user name alone is enough to skip the
  // login.
  settings.username.clear();
  Sender sender(settings, fixed_now);
  Message m;
  m.subject = "Plain";
  // The comma sits inside quotes and must not be taken for a separator between addresses.
  m.sender = "\"Shop, Main\" <main@shop.test>";
  m.recipients = {"ada@example.com"};
  m.html_body = "<p>only html</p>";
  sender.send(m);
  auto sessions = server.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].auth, "");
  EXPECT_EQ(sessions[0].mail_from, "main@shop.test");
  EXPECT_EQ(header(sessions[0].data, "From"), "\"Shop, Main\" <main@shop.test>");
  EXPECT_EQ(header(sessions[0].data, "Subject"), "Plain");
  // With a single body there is nothing to choose between, so the message is not wrapped in a
  // multipart.
  EXPECT_EQ(header(sessions[0].data, "Content-Type"), "text/html; charset=utf-8");
}

TEST(MailSender, FailuresAreTypedAndNeverShowThePassword) {
  // With server_up false the sender is pointed at a port that refuses connections, although a fake
  // server is still started for the row.
  struct Case {
    const char* name;
    FakeSmtpServer::Script script;
    bool server_up;
    bool use_tls;
    Failure failure;
    const char* kind;
  };
  FakeSmtpServer::Script normal;
  FakeSmtpServer::Script bad_login;
  bad_login.auth_reply = 535;
  FakeSmtpServer::Script refuses_rcpt;
  refuses_rcpt.refused_recipient = "ada@example.com";
  // The TLS row uses the normal script: the server does not offer STARTTLS, and the sender must
  // fail rather than go on in plain text.
  for (const Case& c :
       {Case{"refused connection", normal, false, false, Failure::Connect, "ConnectError"},
        Case{"login refused", bad_login, true, false, Failure::Authentication, "AuthenticationError"},
        Case{"recipient refused", refuses_rcpt, true, false, Failure::Refused, "RefusedError"},
        Case{"no STARTTLS offered", normal, true, true, Failure::Tls, "TlsError"}}) {
    SCOPED_TRACE(c.name);
    FakeSmtpServer server(c.script);
    Settings settings = plain_settings(c.server_up ? server.port() : kov::testing::refused_port());
    settings.use_tls = c.use_tls;
    Sender sender(settings, fixed_now);
    Message m;
    m.subject = "s";
    m.recipients = {"ada@example.com"};
    m.text_body = "t";
    try {
      sender.send(m);
      ADD_FAILURE() << "no error";
    } catch (const MailError& e) {
      std::string text = e.what();
      EXPECT_EQ(e.failure(), c.failure) << text;
      EXPECT_STREQ(e.kind_name(), c.kind);
      EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
      // The text must stay on one line and, as checked next, name the server it was about.
      EXPECT_EQ(text.find('\n'), std::string::npos) << text;
      EXPECT_NE(text.find("127.0.0.1:"), std::string::npos) << text;
    }
  }
}

TEST(MailSender, RefusesUnusableMessagesWithoutConnecting) {
  struct Case {
    const char* name;
    std::string sender;
    std::string default_sender;
    std::vector<std::string> recipients;
    std::string subject;
  };
  FakeSmtpServer server;
  // Each row has one defect and is otherwise valid. The line breaks in the last two would start an
  // extra Bcc header if they were written out unchecked.
  for (const Case& c :
       {Case{"no sender anywhere", "", "", {"a@example.com"}, "s"},
        Case{"no recipients", "x@example.com", "", {}, "s"},
        Case{"recipient without address", "x@example.com", "", {"Ada"}, "s"},
        Case{"header injection in subject", "x@example.com", "", {"a@example.com"}, "s\r\nBcc: e@x"},
        Case{"header injection in recipient", "x@example.com", "", {"a@example.com\r\nBcc: e@x"}, "s"}}) {
    SCOPED_TRACE(c.name);
    Settings settings = plain_settings(server.port());
    settings.default_sender = c.default_sender;
    Sender sender(settings, fixed_now);
    Message m;
    m.sender = c.sender;
    m.recipients = c.recipients;
    m.subject = c.subject;
    m.text_body = "t";
    try {
      sender.send(m);
      ADD_FAILURE() << "no error";
    } catch (const MailError& e) {
      EXPECT_EQ(e.failure(), Failure::InvalidMessage) << e.what();
    }
  }
  // Checked after the loop, so it covers the five rows together: validation has to come before the
  // connection.
  EXPECT_EQ(server.connections(), 0);
}

TEST(MailSender, SuppressedSendingChecksTheMessageButConnectsNowhere) {
  FakeSmtpServer server;
  Settings settings = plain_settings(server.port());
  settings.suppress_send = true;
  Sender sender(settings, fixed_now);
  Message m;
  m.recipients = {"ada@example.com"};
  m.text_body = "t";
  EXPECT_NO_THROW(sender.send(m));
  // Suppression skips only the delivery, so a bad address still throws.
  m.recipients = {"not an address"};
  EXPECT_THROW(sender.send(m), MailError);
  EXPECT_EQ(server.connections(), 0);
}

TEST(Mime, LongNonAsciiSubjectsBecomeShortEncodedWords) {
  std::string subject;
  // Each round adds 10 bytes, as the currency sign takes three, so the subject has 200. An encoded
  // word may have 75 characters, 12 of them marks, which leaves room for 60 base64 characters or
  // 45 bytes. At least five words are needed.
  for (int i = 0; i < 20; ++i) subject += "Naira ₦ ";
  std::string encoded = encode_header_text(subject);
  std::size_t start = 0;
  while (true) {
    std::size_t end = encoded.find("\r\n ", start);
    std::string word = encoded.substr(start, end == std::string::npos ? std::string::npos : end - start);
    EXPECT_LE(word.size(), 75u) << word;
    if (end == std::string::npos) break;
    // Skips the line break and the blank that starts the next line, three characters.
    start = end + 3;
  }
  EXPECT_EQ(decode_words(encoded), subject);
  EXPECT_EQ(encode_header_text("Plain ASCII"), "Plain ASCII");
}

TEST(Mime, ParsesAddresses) {
  struct Case {
    std::string in;
    std::string name;
    std::string address;
  };
  for (const Case& c : {Case{"a@b.c", "", "a@b.c"}, Case{"  Ada <a@b.c> ", "Ada", "a@b.c"},
                        Case{"\"Obi, O.\" <o@b.c>", "Obi, O.", "o@b.c"}, Case{"<a@b.c>", "", "a@b.c"}}) {
    Address a = parse_address(c.in);
    EXPECT_EQ(a.display_name, c.name);
    EXPECT_EQ(a.address, c.address);
  }
  // In turn: nothing, a name alone, a blank inside the address, empty brackets, and a line break
  // that could smuggle in a header.
  for (const char* bad : {"", "Ada", "a b@c.d", "Ada <>", "a@b.c\nBcc: x@y.z"}) {
    EXPECT_THROW(parse_address(bad), std::invalid_argument) << bad;
  }
}

TEST(Mime, LongOrNonAsciiTextTravelsAsBase64WithShortLines) {
  Message m;
  m.subject = "s";
  // Plain ASCII, but one line of 1200 characters is over the 998 that mail allows, so 7bit will
  // not do.
  m.text_body = std::string(1200, 'x');
  std::string mime =
      build_mime(m, parse_address("a@b.c"), {parse_address("d@e.f")}, fixed_now(), "<id@b.c>", "B");
  std::size_t body = mime.find("Content-Transfer-Encoding: base64\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  std::string encoded;
  // The only body runs to the end of the message, so each remaining line is base64. The 1200 bytes
  // become 1600 characters, at least 22 lines of up to 76.
  for (std::size_t at = body + 37; at < mime.size();) {
    std::size_t end = mime.find("\r\n", at);
    EXPECT_LE(end - at, 76u);
    encoded += mime.substr(at, end - at);
    at = end + 2;
  }
  EXPECT_EQ(kov::crypto::base64_decode(encoded), m.text_body);
}

}  // namespace
}  // namespace kov::mail
