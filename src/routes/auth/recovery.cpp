// Password recovery: the reset request and its mail, the reset link, the authenticator's recovery, and
// the owner's test mail.
#include "services/auth/recovery.h"

#include <chrono>
#include <map>
#include <set>
#include <stdexcept>

#include "cloud_client/portal_client.h"
#include "platform/crypto/crypto.h"
#include "platform/mail/sender.h"
#include "platform/text/said.h"
#include "platform/text/text.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "routes/auth/parts.h"

namespace kov::routes::auth {
namespace parts {
namespace {

// ---- Password recovery ---------------------------------------------------------------------------

constexpr const char* GENERIC = "If that account exists, a reset link has been sent.";
// Two spellings of one hint: this one stands as a sentence of its own, the lower-case one below
// continues a sentence that ends in "or ". reset_help_text picks between them.
constexpr const char* MANAGER_FALLBACK = "Another signed-in manager can set your password under Users.";
constexpr const char* MANAGER_FALLBACK_MID = "another signed-in manager can set your password under Users.";
// Reasons that count as the relay's final word. dispatch_reset_mail returns them as they are, so a
// till does not get round a limit by mailing on its own: "daily_limit" ends the attempt, while
// "unreachable" lets the till's own mail settings be tried.
const std::set<std::string>& relay_decisions() {
  static const std::set<std::string> reasons = {"device_limit", "address_limit", "daily_limit",
                                                "no_such_owner"};
  return reasons;
}

// Gathers what the relay client needs from the options. The state path is set only when the
// options carry a state_file function; otherwise the member keeps its default.
kov::cloud_client::PortalEnv portal_env(Request& req, const Options& options) {
  kov::cloud_client::PortalEnv env;
  if (options->state_file) env.state_path = options->state_file(req.app());
  env.transport = options->portal_transport;
  return env;
}

// Builds the absolute link that goes into the mail. The token is percent-encoded because it
// travels as part of the path, and the reset_password handler reads it back from the route's
// arguments. The cloud service uses its configured base address; a till uses its local address
// over plain http, which is why the mail warns that the link opens only inside the shop.
std::string reset_url_for(Request& req, const Options& options, const std::string& token) {
  const std::string path = "/auth/reset_password/" + crypto::percent_encode(token);
  // The cloud service's own public address: a link built from the request's Host header could be
  // pointed at another host by whoever asks for the reset.
  if (is_cloud_service(req.app().settings()))
    return kov::cloud_client::render_base_url(req.app().settings()) + path;
  // An absent port and an empty one are treated alike: both become 8080, so the link never ends in
  // a bare colon before its path.
  std::string port = network::server_port(req).value_or("");
  if (port.empty()) port = "8080";
  return "http://" + options->local_ip() + ":" + port + path;
}

// A short label for the log and for the test mail's reply. Only a MailError knows its kind; every
// other exception is labelled "Error".
const char* mail_failure_kind(const std::exception& e) {
  if (const auto* m = dynamic_cast<const mail::MailError*>(&e)) return m->kind_name();
  return "Error";
}

// What the mail check shows of its failure: the mail layer's account of what the server answered
// (what the owner needs to mend the settings), or our sentence for any other failure.
std::string smtp_check_text(const std::exception& e) {
  // The cast is made on a pointer, so an exception of another type gives null instead of throwing,
  // and its text goes through shown_text with the fallback sentence rather than straight to the
  // page.
  if (dynamic_cast<const mail::MailError*>(&e)) return e.what();
  return text::shown_text(e, "the test email could not be sent.");
}

// Renders the HTML part, writes a plain text part with the same link and sends both in one
// message. Standard exceptions are logged and turned into false, so callers handle a failed mail
// as a result and need no try block of their own.
bool send_reset_email(Request& req, const std::string& to, const std::optional<std::string>& name,
                      const std::string& url) {
  try {
    // One flag drives both bodies: the template receives it and the text part adds its paragraph
    // from it, so the two versions agree on where the link can be opened.
    const bool shop_network_only = !is_cloud_service(req.app().settings());
    const std::string shown = name && !name->empty() ? *name : "there";
    web::Response html =
        req.app().render(req, "emails/password_reset.html",
                         {{"name", shown}, {"reset_url", url}, {"shop_network_only", shop_network_only}});
    // Rendering reports trouble through the response's status. Without this check the body of an
    // error page would be mailed as the message.
    if (html.status != 200) throw std::runtime_error("the mail template could not be rendered");
    std::string text = "Hi " + shown + ",\n\nYou requested a password reset for your Kovrinda account.\n" +
                       "Click the link below to set a new password (valid for 1 hour):\n\n" + url + "\n\n";
    if (shop_network_only) {
      text +=
          "This link opens only from a device connected inside your shop. Open it there later, or ask a "
          "manager at the till to reset it for you.\n\n";
    }
    text += "If you did not request this, you can safely ignore this email.\n\n\u2014 Kovrinda Team";
    // The sender is an extension of the app and may be absent. Throwing here takes the same path
    // as a failed send: a log line and false.
    auto sender = req.app().extension<mail::Sender>("mail");
    if (!sender) throw std::runtime_error("no mail sender");
    mail::Message message;
    message.subject = "Kovrinda \u2014 Password Reset Request";
    message.recipients = {to};
    message.html_body = html.body;
    message.text_body = text;
    sender->send(message);
    app_log()->info("Password reset email sent to {}", to);
    return true;
  } catch (const std::exception& e) {
    // The log line carries the setup hint because the caller gets only a bool; the cause of the
    // failure is recorded nowhere else.
    app_log()->error(
        "_send_reset_email FAILED for {}: {}: {}\nHint: MAIL_USERNAME, MAIL_PASSWORD and MAIL_DEFAULT_SENDER "
        "are "
        "read from the environment or from the secrets file outside the app tree, never from config/secrets, "
        "whose "
        "constants compile into the desktop executable. On Render they are env values issued for this "
        "portal; on a "
        "till they belong in the per-user app_secrets. Also check MAIL_SERVER={}, MAIL_PORT=587, "
        "MAIL_USE_TLS=True.",
        to, mail_failure_kind(e), e.what(), DEFAULT_MAIL_HOST);
    return false;
  }
}

// Returns whether a mail went out, with the relay's reason. The cloud service mails directly. A
// till asks the relay first and uses its own mail settings only when the relay failed without
// deciding. Example: the relay says "unreachable" and both settings are filled in, so the till
// sends the mail itself and returns true with "unreachable"; with either setting empty it returns
// false with the same reason.
std::pair<bool, std::string> dispatch_reset_mail(Request& req, const Options& options,
                                                 const models::User& user, const std::string& url) {
  web::Settings& settings = req.app().settings();
  const std::string to = user.email.value_or("");
  if (is_cloud_service(settings)) return {send_reset_email(req, to, user.name, url), ""};
  auto [sent, reason] = kov::cloud_client::request_password_reset(settings, portal_env(req, options), to,
                                                                   user.name.value_or(""), url);
  if (sent || relay_decisions().count(reason)) return {sent, reason};
  if (settings.get_string("MAIL_USERNAME").empty() || settings.get_string("MAIL_PASSWORD").empty())
    return {sent, reason};
  app_log()->warn("reset relay said {}; trying this install's own mail settings", reason);
  // The relay's reason is kept even after the second attempt, so that if this one fails too, the
  // user is told what went wrong with the relay.
  return {send_reset_email(req, to, user.name, url), reason};
}

// The cloud service's account of a reset request: only one the cloud itself holds at that address, as
// it holds it now, copied into this process's cache (which may lack it or hold an old address). None
// when the cloud cannot be read.
std::shared_ptr<models::User> cloud_reset_candidate(Request& req,
                                                    const services::auth::CloudAccounts& accounts,
                                                    const std::string& address) {
  std::vector<Json> rows;
  try {
    // A failed read counts as no account: forgot_password then issues no token and ends with its
    // general message.
    rows = accounts.by_email(address);
  } catch (const std::exception& e) {
    app_log()->warn("forgot_password: the cloud's accounts could not be read: {}", e.what());
    return nullptr;
  }
  // Each row is first copied into the cache, then the candidate is looked up there by address and
  // accepted only if it is the account just copied. Example: the cloud returns account A but the
  // cache still holds B at that address; if the lookup yields B, the uuids differ and B gets no
  // link. A row that cannot be copied is skipped.
  for (const Json& row : rows) {
    auto copy = upsert_user_from_cloud(req, row, std::nullopt);
    if (!copy) continue;
    auto user = services::auth::reset_candidate(db_session(req), address, std::nullopt);
    if (user && user->uuid == copy->uuid) return user;
  }
  return nullptr;
}

}  // namespace

// Shows the form on anything but POST. A malformed address, an address with no account, a mail
// that was sent and a caught exception all end in the same GENERIC message; a found account whose
// mail failed gets the text of reset_help_text instead.
Response forgot_password(Request& req, const Options& options) {
  const auto page = [] { return web::render("auth/forgot_password.html"); };
  if (req.method() != "POST") return page();
  const std::string address = text::trimmed(req.form().get("email", ""));
  if (address.empty() || !is_email(address)) {
    web::flash(req, GENERIC, "info");
    return page();
  }
  try {
    orm::Session& session = db_session(req);
    // A non-null result selects the cloud lookup. Otherwise the local database is searched, with
    // the till's own store uuid, if it has one, handed to the lookup.
    const auto accounts = cloud_accounts(req, options);
    auto user = accounts ? cloud_reset_candidate(req, *accounts, address)
                         : services::auth::reset_candidate(session, address,
                                                           setting_text(req.app().settings(), "STORE_UUID"));
    if (user) {
      // The token must exist before the link can be built. Its one-hour life is also promised in
      // the text written by send_reset_email, so the two have to change together.
      const std::string token =
          services::auth::issue_reset_token(session, *user, now_of(options) + std::chrono::hours(1));
      const auto [sent, reason] =
          dispatch_reset_mail(req, options, *user, reset_url_for(req, options, token));
      // "no_such_owner" is kept out of the error branch: it is only logged below, and the user
      // sees the general message.
      if (!sent && reason != "no_such_owner") {
        app_log()->error("forgot_password: no reset mail for {} ({})", address, reason);
        web::flash(req, reset_help_text(reason), "danger");
        return page();
      }
      if (reason == "no_such_owner")
        app_log()->warn("forgot_password: {} is a manager here but not on the server", address);
    }
  } catch (const std::exception& e) {
    app_log()->error("forgot_password: {}", e.what());
  }
  web::flash(req, GENERIC, "info");
  return page();
}

// GET checks the link and shows the form; POST checks it again through the service while setting
// the password. The token is read from the path in both cases, never from a form field.
Response reset_password(Request& req, const Options& options) {
  const std::string token = req.view_args().value("token", "");
  orm::Session& session = db_session(req);
  const auto back_to_request = [&](const services::Refusal& refusal) {
    web::flash(req, refusal.message, "danger");
    return redirect_to(req, "auth.forgot_password");
  };
  // Tolerates a null user and a user without an address; the template then receives a null email.
  const auto page = [&](const std::shared_ptr<models::User>& user) {
    return web::render(
        "auth/reset_password.html",
        {{"token", token}, {"email", user && user->email ? Json(*user->email) : Json(nullptr)}});
  };
  if (req.method() != "POST") {
    auto link = services::auth::open_reset_link(session, token, now_of(options));
    if (!link) return back_to_request(link.refusal());
    return page(link.value());
  }
  // Left unassigned unless cloud_accounts gives a client, so elsewhere the service is handed an
  // empty publisher.
  services::auth::PublishPassword publish;
  // The cloud service's users live in the cloud; its cache only copies them.
  if (auto accounts = cloud_accounts(req, options)) {
    // The lambda holds its own shared pointer, which keeps the accounts client alive as long as
    // the publisher. A false return becomes an exception, so an account missing from the cloud is
    // not mistaken for a published password.
    publish = [accounts](const models::User& user) {
      if (!accounts->set_password_hash(user.uuid, user.password_hash.value_or("")))
        throw std::runtime_error("the cloud holds no account " + user.uuid);
    };
  }
  // Both passwords are passed exactly as typed. Trimming them would change a password that begins
  // or ends with a space.
  auto done =
      services::auth::reset_password(session, token, req.form().get("password", ""),
                                     req.form().get("confirm_password", ""), now_of(options), publish);
  if (!done) {
    // With these two kinds the user must ask for a new link. Any other refusal, such as one about
    // the password itself, shows the form again under the same token so that the user can correct
    // it.
    const auto kind = done.refusal().kind;
    if (kind == services::RefusalKind::not_found || kind == services::RefusalKind::conflict)
      return back_to_request(done.refusal());
    web::flash(req, done.refusal().message, "danger");
    return page(services::auth::reset_link_user(session, token));
  }
  // Runs only after the password has been changed, and its result is ignored: the reset stands
  // whether or not the sync succeeds.
  run_sync(req, options);
  web::flash(req, "Password reset! Please log in.", "success");
  return redirect_to(req, "auth.login");
}

// An authenticator code takes the place of the mailed link: the service returns a reset token, and
// the user goes on to the same page that a mail would open.
Response recover_totp(Request& req, const Options& options) {
  auto token =
      services::auth::recover_with_totp(db_session(req), text::trimmed(req.form().get("username", "")),
                                        text::trimmed(req.form().get("totp_code", "")), now_of(options));
  if (!token) {
    web::flash(req, token.refusal().message, "danger");
    return redirect_to(req, "auth.forgot_password");
  }
  web::flash(req, "Authenticator code verified. Please set a new password.", "success");
  // A path without a host keeps the browser on the address it is already using, so reset_url_for
  // is not needed here.
  return web::redirect("/auth/reset_password/" + crypto::percent_encode(token.value()));
}

// Sends a fixed message and reports the outcome as JSON: 403 for anyone but an owner, 400 without
// a usable address, 500 when sending fails.
Response api_test_email(Request& req, const Options&) {
  auto user = signed_in(req);
  if (!user || !user->has_role(models::Role::owner))
    return web::jsonify({{"success", false}, {"detail", "Owner only."}}, 403);
  // A missing body and empty values such as null, false, 0 or [] all become an empty object, so a
  // bare POST works and simply falls back to the owner's own address.
  Json body = req.json_silent().value_or(Json::object());
  if (body.is_null() || body == false || body == 0 ||
      ((body.is_object() || body.is_array() || body.is_string()) && body.empty()))
    body = Json::object();
  std::string to = text::trimmed(json_text(body, "email"));
  if (to.empty()) to = user->email.value_or("");
  if (to.empty() || !is_email(to)) {
    return web::jsonify(
        {{"success", false},
         {"detail", "No valid email address on this account. Update your email in Profile first."}},
        400);
  }
  try {
    auto sender = req.app().extension<mail::Sender>("mail");
    // Unlike the plain error in send_reset_email, which goes only to the log, this failure also
    // reaches the reply by way of smtp_check_text.
    if (!sender) throw text::Said<std::runtime_error>("no mail sender");
    mail::Message message;
    message.subject = "Kovrinda \u2014 Test Email (SMTP Check)";
    message.recipients = {to};
    message.html_body =
        "<p>Hi there,</p><p>This is a <strong>test email</strong> from your Kovrinda system.<br>If you "
        "received this, "
        "your email delivery is working correctly \u2705</p><p style='color:#6b7280;font-size:13px;'>Sent "
        "from "
        "Kovrinda SMTP diagnostics.</p>";
    message.text_body = "This is a test email from Kovrinda. If you received this, SMTP is working.";
    sender->send(message);
    app_log()->info("Test email sent successfully to {} by {}", to, user->username.value_or(""));
    return web::jsonify({{"success", true}, {"detail", "Test email sent to " + to + ". Check your inbox."}});
  } catch (const std::exception& e) {
    // The log keeps the full error text; the reply carries at most its first 200 bytes.
    app_log()->error("Test email FAILED for {}: {}: {}", to, mail_failure_kind(e), e.what());
    return web::jsonify(
        {{"success", false},
         {"detail",
          std::string("SMTP error: ") + mail_failure_kind(e) + ": " + smtp_check_text(e).substr(0, 200) +
              ". Check MAIL_USERNAME, MAIL_PASSWORD (Gmail App Password), MAIL_SERVER=" + DEFAULT_MAIL_HOST +
              ", MAIL_PORT=587, MAIL_USE_TLS=True."}},
        500);
  }
}

}  // namespace parts

// Entry point for code outside parts. Wrapping the name in an optional matches the inner
// function's signature, and an empty name is still greeted as "there".
bool send_reset_email(web::Request& req, const std::string& to, const std::string& name,
                      const std::string& url) {
  return parts::send_reset_email(req, to, std::optional<std::string>(name), url);
}

// Turns a relay reason into advice that always ends with the manager hint. An unlisted reason gets
// the general sentence at the end, so a new one needs an entry here to be explained.
std::string reset_help_text(const std::string& reason) {
  using parts::MANAGER_FALLBACK;
  using parts::MANAGER_FALLBACK_MID;
  const auto sentence = [](const char* lead, bool mid) {
    return std::string(lead) + (mid ? MANAGER_FALLBACK_MID : MANAGER_FALLBACK);
  };
  // rfind with position 0 tests for a prefix, so a reason with further text after either word
  // still matches. The reasons in the map below must match exactly.
  if (reason.rfind("not_registered", 0) == 0 || reason.rfind("re_register", 0) == 0)
    return sentence("This till is not registered with the server yet, so it cannot request a reset email. ",
                    false);
  // Built once, on the first call. A lead that passes true has to end in "or " to read properly
  // with the lower-case hint.
  static const std::map<std::string, std::string> help = {
      {"unreachable", sentence("We could not reach the server to send a reset email. ", false)},
      {"not_configured",
       sentence("This till has no server address to ask, so it cannot send a reset email. ", false)},
      {"mail_unconfigured",
       sentence("The server is not set up to send email right now. Try again later, or ", true)},
      {"counters_unavailable",
       sentence("The server could not check whether it may send another reset email. Try "
                "again in a few minutes, or ",
                true)},
      {"send_failed",
       sentence("The server could not hand the reset email to its mail provider. Try again in a few "
                "minutes, or ",
                true)},
      {"bad_reset_url",
       sentence("This till is not reachable from your shop network, so a reset link would lead "
                "nowhere. ",
                false)},
      {"device_limit",
       sentence("This till has asked for too many reset emails recently. Try again in an hour, or ", true)},
      {"address_limit",
       sentence("Too many reset requests for this address recently. Try again in an hour, or ", true)},
      {"daily_limit",
       sentence("The server has sent its limit of reset emails today. Try again later, or ", true)},
  };
  if (auto it = help.find(reason); it != help.end()) return it->second;
  return sentence("We could not send a reset email just now. Try again in a few minutes, or ", true);
}

}  // namespace kov::routes::auth
