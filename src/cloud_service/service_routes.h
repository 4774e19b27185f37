// The cloud service's endpoints for tills: POST /api/device/register exchanges the till's device key for
// a device token, POST /api/password_reset/send relays a reset mail for the till that presents one.
#pragma once

#include <array>
#include <memory>

#include "platform/http/client.h"
#include "platform/web/blueprint.h"

namespace kov::cloud_service {

struct ServiceOptions {
  // How the privileged cloud requests travel. Null: a fresh client per request.
  std::shared_ptr<http::Sender> transport;
};

// Its endpoints, reached without signing in: the till's device key or token is the credential.
inline constexpr std::array<const char*, 2> SERVICE_ENDPOINTS = {"service.device_register",
                                                                 "service.password_reset_send"};

// The blueprint `service`, no prefix; endpoints service.device_register and service.password_reset_send.
web::Blueprint service_bp(ServiceOptions options = {});

}  // namespace kov::cloud_service
