// The shapes of the functions an application or blueprint hooks into request handling: before,
// after and teardown hooks, context processors, error handlers and handler decorators.
#pragma once

#include <exception>
#include <functional>
#include <optional>

#include "platform/web/datastructures.h"
#include "platform/web/http_error.h"
#include "platform/web/response.h"

namespace kov::web {

class Request;

// A response ends the request early: later hooks and the handler do not run.
using BeforeRequestHook = std::function<std::optional<Response>(Request&)>;
// May change or replace the response; runs for early answers and error pages too.
using AfterRequestHook = std::function<Response(Request&, Response)>;
// Always runs, last; sees the exception that escaped the handler (null when none did).
using TeardownHook = std::function<void(Request&, std::exception_ptr)>;
// Values (a JSON object) for every template rendered in the request.
using ContextProcessor = std::function<Json(Request&)>;
using ErrorHandler = std::function<Response(Request&, const HTTPException&)>;
// Wraps a handler (login_required, role checks).
using Decorator = std::function<std::function<Response(Request&)>(std::function<Response(Request&)>)>;

}  // namespace kov::web
