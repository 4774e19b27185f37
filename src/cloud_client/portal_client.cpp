/*
 * Obtains a device token for the till with its device key and uses it to have a relay mail
 * password reset links. request_password_reset hands its payload to relay_post, which takes the
 * token from device_token, calls register_device when there is none or when the relay answers 401,
 * and sends through post. The token lives in the settings and in the state file: register_device
 * writes both, and device_token prefers the settings. post lets a transport's exception through;
 * its callers here turn it into "unreachable".
 */
#include "cloud_client/portal_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "config/logging_config.h"
#include "platform/crypto/crypto.h"

namespace kov::cloud_client {
namespace {

constexpr const char* REGISTER_PATH = "/api/device/register";
constexpr const char* RELAY_PATH = "/api/password_reset/send";
constexpr std::size_t LABEL_LIMIT = 120;

spdlog::logger& log_of(const PortalEnv& env) {
  // Looked up once and held by the static, so the reference handed out stays valid after the call.
  static const auto fallback = config::get_logger("app");
  return env.logger ? *env.logger : *fallback;
}

http::Sender& transport_of(const PortalEnv& env) {
  if (env.transport) return *env.transport;
  // Built on first use and shared by later calls that bring no transport; C++ makes this
  // initialisation thread-safe.
  static http::Client client = [] {
    http::ClientOptions o;
    o.timeouts.connect = std::chrono::seconds(3);
    o.timeouts.read = std::chrono::seconds(15);
    o.max_idle_connections = 0;
    return http::Client(o);
  }();
  return client;
}

std::string text_setting(const web::Settings& settings, const std::string& name) {
  const Json value = settings.get(name);
  // A value of another type counts as unset: a number under DEVICE_KEY reads as "", and
  // register_device then answers "not_configured".
  return value.is_string() ? value.get<std::string>() : "";
}

std::string error_kind(const std::exception& e) {
  if (const auto* h = dynamic_cast<const http::Error*>(&e)) return http::failure_name(h->failure());
  return "Error";
}

Json body_object(const http::Response& r) {
  if (r.body.empty()) return Json::object();
  // With exceptions off, text that is not JSON parses to a discarded value, which is no object; an
  // HTML page thus reads as {}, with neither `sent` nor a reason.
  Json parsed = Json::parse(r.body, nullptr, false);
  return parsed.is_object() ? parsed : Json::object();
}

// A relay reason as text: missing, null, false, 0, "" and empty containers are no reason.
std::string reason_text(const Json& body) {
  auto it = body.find("reason");
  if (it == body.end() || it->is_null()) return "";
  if (it->is_boolean()) return it->get<bool>() ? "True" : "";
  if (it->is_number()) return it->get<double>() == 0 ? "" : it->dump();
  if (it->is_string()) return it->get<std::string>();
  return it->empty() ? "" : it->dump();
}

// Serialises writers of the state file in this process; each write has a temporary file of its own.
std::mutex& state_mutex() {
  static std::mutex m;
  return m;
}

// Gives the relay's response, or none and the reason. The payload goes out at most twice, the
// second time only after a 401 and a new registration; a second 401 is returned as it is, so a
// token that stays refused cannot cause a loop.
std::pair<std::optional<http::Response>, std::string> relay_post(web::Settings& settings,
                                                                 const PortalEnv& env, const Json& payload) {
  const std::string base = render_base_url(settings);
  std::string token = device_token(settings, env);
  if (token.empty()) {
    const auto [ok, why] = register_device(settings, env);
    (void)ok;
    // register_device leaves the new token in the settings, so it is read back from there. The
    // token decides, not `ok`; with no device key set, the reason becomes
    // "not_registered_not_configured".
    token = device_token(settings, env);
    if (token.empty()) return {std::nullopt, "not_registered_" + why};
  }
  const std::string url = base + RELAY_PATH;
  http::Response answer;
  try {
    answer = post(env, url, payload, {{"Authorization", "Bearer " + token}});
  } catch (const std::exception& e) {
    log_of(env).warn("password reset relay to {} failed: {}: {}", url, error_kind(e), e.what());
    return {std::nullopt, "unreachable"};
  }
  if (answer.status != 401) return {answer, ""};
  const auto [ok, why] = register_device(settings, env);
  if (!ok) return {std::nullopt, "re_register_" + why};
  try {
    // The registration has just replaced DEVICE_TOKEN, so this reads the new token, not the
    // refused one.
    answer = post(env, url, payload, {{"Authorization", "Bearer " + device_token(settings, env)}});
  } catch (const std::exception& e) {
    log_of(env).warn("password reset relay retry failed: {}: {}", error_kind(e), e.what());
    return {std::nullopt, "unreachable"};
  }
  return {answer, ""};
}

}  // namespace

std::string render_base_url(const web::Settings& settings) {
  std::string base = text_setting(settings, "RENDER_PORTAL_URL");
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The paths appended to this begin with a slash, so one left at the end would be doubled.
  return base;
}

http::Response post(const PortalEnv& env, const std::string& url, const Json& payload,
                    const http::Headers& headers) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = headers;
  request.headers.set("Content-Type", "application/json");
  request.body = payload.dump();
  http::Timeouts t;
  t.connect = std::chrono::seconds(3);
  t.read = std::chrono::seconds(15);
  // Set on the request itself, so a transport supplied in `env` is handed the same limits.
  request.timeouts = t;
  return transport_of(env).send(request);
}

Result register_device(web::Settings& settings, const PortalEnv& env) {
  const std::string base = render_base_url(settings);
  const std::string store = text_setting(settings, "STORE_UUID");
  const std::string device = text_setting(settings, "DEVICE_UUID");
  const std::string key = text_setting(settings, "DEVICE_KEY");
  if (base.empty() || store.empty() || device.empty() || key.empty()) return {false, "not_configured"};
  std::string label = text_setting(settings, "DEVICE_NAME");
  if (label.size() > LABEL_LIMIT) label = label.substr(0, LABEL_LIMIT);
  Json body = Json::object();
  body["store_uuid"] = store;
  body["device_id"] = device;
  body["device_key"] = key;
  body["label"] = label;
  http::Response answer;
  try {
    answer = post(env, base + REGISTER_PATH, body);
  } catch (const std::exception& e) {
    log_of(env).warn("device register to {}{} failed: {}: {}", base, REGISTER_PATH, error_kind(e), e.what());
    return {false, "unreachable"};
  }
  // Only 200 is accepted: a 204, for instance, ends as "http_204".
  if (answer.status != 200) {
    log_of(env).warn("device register refused: {} {}", answer.status, answer.body.substr(0, 200));
    return {false, "http_" + std::to_string(answer.status)};
  }
  const Json parsed = Json::parse(answer.body, nullptr, false);
  if (!parsed.is_object()) return {false, "bad_response"};
  // Checked before anything is stored, so a bad answer leaves the token already held in place.
  auto it = parsed.find("device_token");
  if (it == parsed.end() || !it->is_string() || it->get<std::string>().empty())
    return {false, "bad_response"};
  const std::string token = it->get<std::string>();
  // Stored here before the file is tried: device_token looks in the settings first, so the token
  // can be used even when write_state fails.
  settings.set("DEVICE_TOKEN", token);
  // Loaded and changed rather than built anew, so the file's other members survive; an unreadable
  // file comes back as {} and is replaced by one with the token alone.
  Json state = load_state(env);
  state["device_token"] = token;
  if (!write_state(env, state)) return {true, "saved_in_memory_only"};
  log_of(env).info("Device token issued by Render and stored locally");
  return {true, ""};
}

std::string device_token(const web::Settings& settings, const PortalEnv& env) {
  if (std::string token = text_setting(settings, "DEVICE_TOKEN"); !token.empty()) return token;
  const Json state = load_state(env);
  auto it = state.find("device_token");
  // A token found here is not copied into the settings, so later calls read the file again while
  // DEVICE_TOKEN is empty.
  return it != state.end() && it->is_string() ? it->get<std::string>() : "";
}

Json load_state(const PortalEnv& env) {
  std::error_code ec;
  // The error_code form does not throw: a path that cannot be examined counts as missing, without
  // a warning.
  if (!std::filesystem::exists(env.state_path, ec)) return Json::object();
  try {
    std::ifstream in(env.state_path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + env.state_path.string());
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // This form throws on bad JSON, so the handler below logs it; valid JSON that is not an object
    // gives {} silently.
    const Json parsed = Json::parse(text);
    return parsed.is_object() ? parsed : Json::object();
  } catch (const std::exception& e) {
    log_of(env).warn("Device state file {} is unreadable: {}", env.state_path.string(), e.what());
    return Json::object();
  }
}

bool write_state(const PortalEnv& env, const Json& state) {
  std::lock_guard lock(state_mutex());
  std::filesystem::path temp;
  try {
    std::filesystem::create_directories(env.state_path.parent_path());
    temp = env.state_path;
    // Kept in the target's folder so the rename stays on one file system. The random part
    // separates concurrent writers: device_state.json is written as device_state.<hex>.tmp.
    temp.replace_filename(env.state_path.stem().string() + "." + crypto::token_hex(6) + ".tmp");
    // The token is a credential: the file is the owner's alone from the moment it exists.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + temp.string());
    const std::string text = state.dump();
    std::size_t done = 0;
    // write may take fewer bytes than offered: if 60 of 100 are taken, the next call offers the
    // remaining 40.
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0) {
        // Saved first, because close may overwrite errno and hide the cause.
        const int err = errno;
        ::close(fd);
        throw std::system_error(err, std::generic_category(), "write " + temp.string());
      }
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0)
      throw std::system_error(errno, std::generic_category(), "close");
    // Comes after the fsync, so the final name never points to content not yet flushed; a reader
    // finds the old file or the new one whole.
    std::filesystem::rename(temp, env.state_path);
    return true;
  } catch (const std::exception& e) {
    std::error_code ignored;
    // `temp` is still empty when creating the folder failed. The error_code keeps a failed removal
    // from throwing out of this handler.
    if (!temp.empty()) std::filesystem::remove(temp, ignored);
    log_of(env).warn("Device state file {} was not saved: {}", env.state_path.string(), e.what());
    return false;
  }
}

Result request_password_reset(web::Settings& settings, const PortalEnv& env, const std::string& email,
                              const std::string& name, const std::string& reset_url) {
  // Tested before relay_post, which, with a token already stored, would post to a bare path
  // without a host.
  if (render_base_url(settings).empty()) {
    log_of(env).error("password reset relay not configured: RENDER_PORTAL_URL is empty");
    return {false, "not_configured"};
  }
  Json body = Json::object();
  body["email"] = email;
  body["name"] = name;
  body["reset_url"] = reset_url;
  const auto [answer, why] = relay_post(settings, env, body);
  if (!answer) return {false, why};
  const Json reply = body_object(*answer);
  const auto sent_it = reply.find("sent");
  // Only a JSON true counts; 1 or "true" is taken as not sent.
  const bool sent = sent_it != reply.end() && sent_it->is_boolean() && sent_it->get<bool>();
  const std::string reason = reason_text(reply);
  const int status = answer->status;
  if (status == 200 && sent) {
    log_of(env).info("Reset email sent by Render for this till");
    return {true, ""};
  }
  // From here on the relay's own reason wins over the fixed word for the status.
  if (status == 200) return {false, reason.empty() ? "not_sent" : reason};
  if (status == 429) return {false, reason.empty() ? "rate_limited" : reason};
  if (status == 400) {
    log_of(env).error("password reset relay refused the request: {}",
                      reason.empty() ? std::to_string(status) : reason);
    return {false, reason.empty() ? "bad_request" : reason};
  }
  // Takes the remaining statuses, among them a 401 that outlasted the retry: a 503 without a
  // reason gives "http_503".
  log_of(env).error("password reset relay returned {} {}", status, answer->body.substr(0, 200));
  return {false, reason.empty() ? "http_" + std::to_string(status) : reason};
}

}  // namespace kov::cloud_client
