#include "platform/mail/sender.h"

#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/http/curl_init.h"

namespace kov::mail {

const char* MailError::kind_name() const {
  switch (failure_) {
    case Failure::InvalidMessage:
      return "InvalidMessageError";
    case Failure::Connect:
      return "ConnectError";
    case Failure::Tls:
      return "TlsError";
    case Failure::Authentication:
      return "AuthenticationError";
    case Failure::Refused:
      return "RefusedError";
    case Failure::Timeout:
      return "TimeoutError";
    case Failure::Other:
      return "SmtpError";
  }
  return "SmtpError";
}

namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) throw MailError(Failure::Other, "mail: out of memory");
  list.release();
  list.reset(grown);
}

struct Upload {
  const std::string* data;
  std::size_t offset = 0;
};

size_t read_upload(char* buffer, size_t size, size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  std::size_t n = std::min(size * count, upload->data->size() - upload->offset);
  std::memcpy(buffer, upload->data->data() + upload->offset, n);
  upload->offset += n;
  return n;
}

Failure classify(CURLcode code, long reply) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return Failure::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return Failure::Timeout;
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return Failure::Tls;
    case CURLE_LOGIN_DENIED:
    case CURLE_AUTH_ERROR:
      return Failure::Authentication;
    default:
      return reply >= 400 ? Failure::Refused : Failure::Other;
  }
}

// Error texts come from libcurl and the server's reply codes, not from the settings, but the
// password is scrubbed all the same in case a server echoes it.
std::string scrub(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

std::string host_for_url(const std::string& host) {
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
  return host;
}

}  // namespace

Sender::Sender(Settings settings, WallClock now) : settings_(std::move(settings)), now_(std::move(now)) {
  http::ensure_curl_initialised();
}

void Sender::send(const Message& message) {
  const std::string where = settings_.server + ":" + std::to_string(settings_.port);
  const std::string& sender_text = message.sender.empty() ? settings_.default_sender : message.sender;
  if (sender_text.empty()) {
    throw MailError(Failure::InvalidMessage, "mail: no sender given and no default sender configured");
  }
  if (message.recipients.empty()) throw MailError(Failure::InvalidMessage, "mail: no recipients");
  if (settings_.server.empty() && !settings_.suppress_send) {
    throw MailError(Failure::InvalidMessage, "mail: no mail server configured");
  }
  Address from;
  std::vector<Address> to;
  std::string mime;
  try {
    from = parse_address(sender_text);
    for (const auto& r : message.recipients) to.push_back(parse_address(r));
    const std::string domain = from.address.substr(from.address.rfind('@') + 1);
    const std::string message_id = "<" + crypto::token_hex(16) + "@" + domain + ">";
    mime = build_mime(message, from, to, now_(), message_id, "=_kov_" + crypto::token_hex(12));
  } catch (const std::invalid_argument& e) {
    throw MailError(Failure::InvalidMessage, std::string("mail: ") + e.what());
  }
  if (settings_.suppress_send) return;

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw MailError(Failure::Other, "mail: could not create an SMTP handle");
  CURL* easy = curl.get();
  const std::string url = std::string(settings_.use_ssl ? "smtps://" : "smtp://") +
                          host_for_url(settings_.server) + ":" + std::to_string(settings_.port) + "/" +
                          settings_.local_hostname;
  const std::string mail_from = "<" + from.address + ">";
  Slist rcpt;
  for (const auto& a : to) append(rcpt, "<" + a.address + ">");
  Upload upload{&mime};
  char error_text[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  if (settings_.use_tls && !settings_.use_ssl)
    curl_easy_setopt(easy, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, settings_.verify_tls ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, settings_.verify_tls ? 2L : 0L);
  if (!settings_.username.empty() && !settings_.password.empty()) {
    curl_easy_setopt(easy, CURLOPT_USERNAME, settings_.username.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, settings_.password.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_MAIL_FROM, mail_from.c_str());
  curl_easy_setopt(easy, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, read_upload);
  curl_easy_setopt(easy, CURLOPT_READDATA, &upload);
  curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(mime.size()));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  if (settings_.timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.timeout.count()));
  }

  CURLcode code = curl_easy_perform(easy);
  if (code == CURLE_OK) return;
  long reply = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply);
  std::string detail = error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code);
  std::string text = "mail via " + where + " failed: " + detail;
  if (reply > 0) text += " (server reply " + std::to_string(reply) + ")";
  throw MailError(classify(code, reply), scrub(std::move(text), settings_.password));
}

}  // namespace kov::mail
