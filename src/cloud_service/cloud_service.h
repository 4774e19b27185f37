// What only the cloud service (APP_ENV "render") sets up on its application: the portal's sessions in
// the PostgreSQL database named by SESSION_DATABASE_URL, shared by every process of the service, and
// the guard around their save.
#pragma once

#include "platform/sys/clock.h"
#include "platform/sys/machine_facts.h"
#include "platform/web/app.h"
#include "platform/web/session.h"

namespace kov::cloud_service {

// The setting (or environment variable) naming the session database: a libpq URL or connection string.
inline constexpr const char* SESSION_DATABASE_URL = "SESSION_DATABASE_URL";

// Puts the sessions in PostgreSQL when SESSION_DATABASE_URL is set (else they stay in this process's
// memory, with a warning), and installs the session-save guard.
void install_session_store(web::App& app, const sys::MachineFacts& machine, web::SessionLimits limits,
                           sys::Clock& clock);

}  // namespace kov::cloud_service
