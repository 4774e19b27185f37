// The cloud's own user rows as the cloud service reads and writes them, with the service key: the
// accounts its sign-ins and password resets go by.
#pragma once

#include <memory>

#include "platform/web/settings.h"
#include "services/auth/cloud_users.h"

namespace kov::cloud_service {

// Over the settings' SUPABASE_URL and SUPABASE_SERVICE_ROLE_KEY, read at each call; every call is one
// request of cloud_admin. `settings` must outlive the answer.
std::shared_ptr<const services::auth::CloudAccounts> service_accounts(const web::Settings& settings);

}  // namespace kov::cloud_service
