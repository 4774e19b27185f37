// The guard around the cloud service's session save: a request for a file never writes the session
// store, and a save that PostgreSQL refuses as a write in a read-only transaction (a pooler that moved
// to a read-only server) is retried once on fresh connections, then given up with one log line instead
// of failing the page. A session that was cleared, or whose sign-in changed, and still could not be
// saved loses its cookie, so that a sign-out never silently leaves the browser signed in.
#pragma once

#include <exception>
#include <string>

#include "platform/web/app.h"

namespace kov::cloud_service {

inline constexpr const char* READ_ONLY_SQLSTATE = "25006";
inline constexpr const char* REFUSED_LINE =
    "session save refused for endpoint={endpoint}: Postgres answered a write with read-only transaction "
    "(SQLSTATE {sqlstate}); pool disposed and retried once, still refusing \u2014 response served, session "
    "not "
    "persisted";
inline constexpr const char* RECOVERED_LINE =
    "session save recovered for endpoint={endpoint} after disposing the pool (read-only transaction, "
    "SQLSTATE "
    "{sqlstate})";
// The extension under which an application may keep a PostgreSQL pool of its own for the guard to
// dispose when its session store has none (pg::PgPool).
inline constexpr const char* SESSION_POOL_EXTENSION = "session_pg_pool";

// A request that only wants a file: the static endpoint, or a path no rule matched that ends in a file
// extension. Null (no request): false.
bool is_asset_request(const web::Request* req);
// PostgreSQL refusing a write in a read-only transaction, anywhere along the nested chain.
bool read_only_error(const std::exception_ptr& error);
// Disposes the session store's connection pool (else the application's SESSION_POOL_EXTENSION);
// false when there is none or disposing failed (logged).
bool dispose_pool(web::App& app);
// Installs the guard on the application's session save; a second call changes nothing.
void wrap_session_interface(web::App& app);

}  // namespace kov::cloud_service
