// The portal's request context: before each handler, the signed-in owner, the active store and its
// portal key (and, on a till, browsers of other machines sent to the cloud service's portal); the
// values every page renders with; and the look-ups of the owner's stores and keys the handlers share.
#include <exception>
#include <set>
#include <stdexcept>
#include <utility>

#include "decorators/signed_in_user.h"
#include "platform/text/text.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/routing.h"
#include "routes/portal/parts.h"
#include "services/portal/local_stores.h"
#include "services/portal/owner_context.h"

namespace kov::routes::portal {
namespace {

// The JSON endpoints answer their callers (scripts of the till's own pages) and are never sent to the
// cloud service's portal.
const std::set<std::string>& redirect_exempt_endpoints() {
  // The entries carry the blueprint's prefix, as req.endpoint() gives them, so renaming one of
  // these routes means changing its entry here too.
  static const std::set<std::string> endpoints = {"portal.trigger_sync", "portal.store_stats_api"};
  return endpoints;
}

// An empty address counts as local, so a request whose peer is unknown stays on the till. The
// match is by exact text after trimming.
bool is_local_peer(const std::string& address) {
  const std::string peer = text::trimmed(address);
  return peer.empty() || peer == "127.0.0.1" || peer == "::1" || peer == "localhost";
}

std::string setting_text(const web::Settings& settings, const std::string& name) {
  const Json value = settings.get(name);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// The result is a copy, with anything but an object read as no keys. A change reaches the session
// only when the caller sets portal_keys again.
Json session_keys(Request& req) {
  Json keys = req.session().get("portal_keys");
  return keys.is_object() ? keys : Json::object();
}

// A key that is empty or not a string counts as missing, so it is fetched again.
std::optional<std::string> key_in(const Json& keys, const std::string& store) {
  if (auto it = keys.find(store); it != keys.end() && it->is_string() && !it->get<std::string>().empty())
    return it->get<std::string>();
  return std::nullopt;
}

// Store and key change together: without a key the old portal_key is erased, since leaving it
// would pair one store's key with another's uuid.
void set_request_store(Request& req, const std::optional<std::string>& store,
                       const std::optional<std::string>& key) {
  req.g().set("active_store_uuid", store.value_or(""));
  if (key) {
    req.g().set("portal_key", *key);
  } else {
    req.g().erase("portal_key");
  }
}

}  // namespace

// An empty result lets the request go on to its handler; a Response takes its place. A visitor who
// is not signed in passes through, since portal_login_required does the refusing.
std::optional<Response> inject_portal_rls_context(Request& req, Context& ctx) {
  auto user = decorators::current_user_record(req);
  if (!user) return std::nullopt;
  req.g().set("owner_uuid", user->uuid);
  req.g().set("portal_request", true);

  std::optional<std::string> active;
  if (Json value = req.session().get("active_store_uuid");
      value.is_string() && !value.get<std::string>().empty())
    active = value.get<std::string>();
  // The session's choice wins. Only without one is the first owned store in the local records
  // taken, and the session then keeps it for later requests.
  if (!active) {
    active = services::portal::first_owned_store(decorators::request_session(req), user->uuid);
    if (active) req.session().set("active_store_uuid", *active);
  }

  const bool may_use_portal = user->has_role(models::Role::owner) || user->has_role(models::Role::admin);
  Json keys = session_keys(req);
  if (may_use_portal) {
    // The returned key is ignored: get_portal_key leaves what it finds in the session, and keys,
    // being a copy, is read again below. A failed fetch does not stop the request.
    if (active && !key_in(keys, *active)) {
      get_portal_key(req, ctx, *active);
    } else if (!active && keys.empty()) {
      // A fresh sign-in with no store on this machine: the cloud names the user's stores with their keys.
      get_portal_key(req, ctx, "");
    }
    keys = session_keys(req);
    // A Json object keeps its names sorted, so with keys for stores b2 and a7 the store a7 becomes
    // the active one, whatever the order of the cloud's rows.
    if (!active && !keys.empty()) {
      active = keys.begin().key();
      req.session().set("active_store_uuid", *active);
    }
  }
  // This must come after the fetch: get_portal_key puts a key on the request only if the request
  // already names that store, which this step has not yet seen to.
  set_request_store(req, active, active ? key_in(keys, *active) : std::nullopt);
  if (!active) return std::nullopt;

  const web::Settings& settings = req.app().settings();
  std::string base = setting_text(settings, "RENDER_PORTAL_URL");
  while (!base.empty() && base.back() == '/') base.pop_back();
  const bool on_till = setting_text(settings, "APP_ENV") != "render";
  // All the conditions must hold; without RENDER_PORTAL_URL there is nowhere to send the browser,
  // so it is served here. The page asked for is not kept: /devices ends at the dashboard too.
  if (on_till && !is_local_peer(req.remote_addr()) && !base.empty() &&
      !redirect_exempt_endpoints().count(req.endpoint())) {
    return web::redirect(base + "/dashboard");
  }
  return std::nullopt;
}

// Signed-out visitors and other roles get an empty object, and so does a failure below, which
// costs the page these values but not the whole answer.
Json portal_globals(Request& req, Context& ctx) {
  auto user = decorators::current_user_record(req);
  if (!user) return Json::object();
  if (!user->has_role(models::Role::owner) && !user->has_role(models::Role::admin)) return Json::object();
  try {
    const Json stores = owned_stores(req, ctx);
    const std::optional<std::string> active = active_store_uuid(req, ctx);
    Json active_entry = nullptr;
    for (const Json& store : stores) {
      if (active && store.value("uuid", "") == *active) {
        active_entry = store;
        break;
      }
    }
    // An active uuid missing from the owned list falls back to the first owned store, for these
    // values only; the session is not changed. With no stores the entry stays null and the count
    // 0.
    if (active_entry.is_null() && !stores.empty()) active_entry = stores[0];
    long long pending = 0;
    if (active_entry.is_object()) {
      pending =
          services::portal::pending_staff_count(ctx.supabase(req.app()), text_field(active_entry, "uuid"));
    }
    return {{"active_store", active_entry}, {"all_stores", stores}, {"pending_users_count", pending}};
  } catch (const std::exception& e) {
    app_log().error("portal_globals error: {}", e.what());
    return Json::object();
  }
}

// ---- The blueprint's shared client and clock ----------------------------------------------------

std::shared_ptr<cloud_client::SupabaseClient> make_portal_client(web::App& app,
                                                             cloud_client::SupabaseClientOptions options) {
  // These two fields are set over whatever the caller passed. The settings are held by pointer, so
  // the application must outlive the client.
  options.settings = &app.settings();
  options.reach_memo = cloud_client::reach_memo_of_current_request;
  return std::make_shared<cloud_client::SupabaseClient>(std::nullopt, std::nullopt, std::move(options));
}

Context::Context(PortalOptions options) : options_(std::move(options)) {}

// The lock makes concurrent first calls share one client. Once set, client_ is not replaced, so
// the reference stays good after the lock is released, for as long as this Context lives.
cloud_client::SupabaseClient& Context::supabase(web::App& app) {
  std::lock_guard lock(mutex_);
  if (!client_) {
    if (options_.make_client) {
      client_ = options_.make_client(app);
    } else {
      client_ = make_portal_client(app);
    }
    if (!client_) throw std::runtime_error("no cloud client");
  }
  return *client_;
}

tz::Timestamp Context::now() const { return options_.now ? options_.now() : tz::utc_now(); }

sys::Random& Context::random() const { return options_.random ? *options_.random : sys::system_random(); }

// The clock calls back into this Context, so a Stamps must not outlive the Context that made it.
services::portal::Stamps Context::stamps() const {
  return {[this] { return now(); }, &random()};
}

// Callers must return answer, when set, before touching row, which is then empty. An id absent
// from the URL is looked up as empty text, and a null message means no flash.
StoreRow find_store_row(Request& req, Context& ctx, const std::string& table, const std::string& path_key,
                        const char* not_found_message, const std::string& list_endpoint) {
  StoreRow found;
  found.store = get_active_store(req, ctx);
  if (!found.store) {
    found.answer = to(req, "portal.stores");
    return found;
  }
  found.row = services::portal::store_row(ctx.supabase(req.app()), table, req.view_args().value(path_key, ""),
                                          text_field(*found.store, "uuid"));
  if (!found.row) {
    if (not_found_message) web::flash(req, not_found_message, "danger");
    found.answer = to(req, list_endpoint);
  }
  return found;
}

// Three sources are tried in order: the stores the cloud lists for the owner, the cloud row of the
// user's linked store, then the local records. An empty cloud answer moves on just as a failure
// does.
Json owned_stores(Request& req, Context& ctx) {
  auto user = signed_in(req);
  if (!user) return Json::array();
  const std::string owner = user->uuid;
  const std::string linked = user->store_uuid.value_or("");
  try {
    const Json rows = services::portal::owned_cloud_stores(ctx.supabase(req.app()), owner);
    if (!rows.empty()) return rows;
  } catch (const std::exception& e) {
    app_log().warn("_owned_stores Supabase: {}", e.what());
  }
  if (!linked.empty()) {
    try {
      const Json rows = services::portal::cloud_store_rows(ctx.supabase(req.app()), linked);
      if (!rows.empty()) return rows;
    } catch (const std::exception& e) {
      app_log().warn("_owned_stores linked store lookup: {}", e.what());
    }
  }
  try {
    return services::portal::owned_local_stores(decorators::request_session(req), owner, linked);
  } catch (const std::exception& e) {
    app_log().warn("_owned_stores local query: {}", e.what());
    return Json::array();
  }
}

// A uuid in the session is answered without a look-up. Otherwise the first owned store is put in
// both session and request, so later calls take the short way and the request does not keep
// another store's key.
std::optional<std::string> active_store_uuid(Request& req, Context& ctx) {
  if (Json value = req.session().get("active_store_uuid");
      value.is_string() && !value.get<std::string>().empty())
    return value.get<std::string>();
  const Json stores = owned_stores(req, ctx);
  if (stores.empty()) return std::nullopt;
  const std::string uuid = text_field(stores[0], "uuid");
  req.session().set("active_store_uuid", uuid);
  const Json keys = session_keys(req);
  set_request_store(req, uuid, key_in(keys, uuid));
  return uuid;
}

// An empty cloud answer falls back to the local record just as a failure does, so a till that is
// offline can still have its active store.
std::optional<Json> get_active_store(Request& req, Context& ctx) {
  const std::optional<std::string> uuid = active_store_uuid(req, ctx);
  if (!uuid) return std::nullopt;
  try {
    const Json rows = services::portal::cloud_store_rows(ctx.supabase(req.app()), *uuid);
    if (!rows.empty()) return rows[0];
  } catch (const std::exception& e) {
    app_log().warn("_get_active_store Supabase: {}", e.what());
  }
  try {
    return services::portal::local_store(decorators::request_session(req), *uuid);
  } catch (const std::exception&) {
    // The local record is only a fallback; without it there is no active store.
  }
  return std::nullopt;
}

// With an empty store_uuid the call only gathers keys into the session and returns nothing, even
// on success. With a uuid, a key already held is returned without asking the cloud.
std::optional<std::string> get_portal_key(Request& req, Context& ctx, const std::string& store_uuid) {
  Json keys = session_keys(req);
  if (!store_uuid.empty()) {
    if (auto key = key_in(keys, store_uuid)) return key;
  }
  auto user = signed_in(req);
  if (!user) return std::nullopt;
  try {
    cloud_client::SupabaseClient& client = ctx.supabase(req.app());
    // Who speaks for the user: the cloud service with its service key, else the till's own device key
    // (which proves the till's store), else the portal key this request already carries.
    const web::Settings& settings = req.app().settings();
    services::portal::KeyCaller caller{setting_text(settings, "SUPABASE_SERVICE_ROLE_KEY"),
                                       setting_text(settings, "STORE_UUID"),
                                       setting_text(settings, "DEVICE_KEY"), !key_in(keys, store_uuid)};
    // One attempt: the before-request step asks on every request while a key is missing.
    const Json answer = services::portal::owner_context(client, user->uuid, caller);
    if (!answer.is_array()) return std::nullopt;
    for (const Json& row : answer) {
      const std::string store = row.is_object() ? row.value("store_uuid", "") : "";
      const std::string key = row.is_object() ? row.value("portal_key", "") : "";
      // A key already held stays: every answer mints new keys, and the held one still works.
      if (!store.empty() && !key.empty() && !key_in(keys, store)) keys[store] = key;
    }
    // The loop filled a copy, so the new keys count only once set back here; an exception before
    // this line leaves the session's keys as they were.
    req.session().set("portal_keys", keys);
    const std::optional<std::string> key = store_uuid.empty() ? std::nullopt : key_in(keys, store_uuid);
    // The request keeps speaking for its own store: a key of another store goes with it only.
    const std::string* request_store = req.g().get_if<std::string>("active_store_uuid");
    // For example, when create_store fetches the key of new store B while A is active, B's key
    // goes to the session and the request keeps A's.
    if (key && request_store && *request_store == store_uuid) req.g().set("portal_key", *key);
    return key;
  } catch (const std::exception& e) {
    app_log().warn("Portal key fetch failed: {}", e.what());
    return std::nullopt;
  }
}

// A missing or empty uuid means the active store. Failures end in the application's log, so an
// action already done does not look failed because its event could not be written.
void log_event(Request& req, Context& ctx, const std::string& message,
               const std::optional<std::string>& store_uuid) {
  try {
    std::optional<std::string> store =
        store_uuid && !store_uuid->empty() ? store_uuid : active_store_uuid(req, ctx);
    if (!store || store->empty()) return;
    services::portal::write_log_event(ctx.supabase(req.app()), ctx.stamps(), *store, message);
  } catch (const std::exception& e) {
    app_log().error("_log error: {}", e.what());
  }
}

}  // namespace kov::routes::portal
