// A named group of routes under a URL prefix, with its own hooks and context processors; its
// endpoints are "<name>.<function>". Registering it on the App installs all of this.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web/hooks.h"
#include "platform/web/routing.h"

namespace kov::web {

class App;

// Where a request carries a value: its URL path (a rule argument), its query string, its form fields or
// the members of its JSON body.
enum class Place { path, query, form, json };
std::string_view place_name(Place place);

// A value of a request that names a record: where the value is read, and the application's name for
// the kind of record it names. `field` is a rule argument, a query or form field (every value of a
// repeated field), or a JSON member: "name", "list[]" (each member of the array "list") or
// "list[].name" (that member of each object of the array). `not_found` answers the request when the
// value names no record it may see, in the route's own words; a rule without one answers that itself
// (a list whose filter matches nothing).
struct NamedRecord {
  std::string endpoint;  // "<blueprint>.<function>" once registered
  Place place = Place::path;
  std::string field;
  std::string kind;
  Handler not_found;
};

class Blueprint {
 public:
  Blueprint(std::string name, std::string url_prefix = "");

  // Endpoint name + "." + function_name; the rule is joined to the URL prefix.
  void route(const std::string& rule, std::vector<std::string> methods, Handler handler,
             const std::string& function_name);
  // Declares that the route's `field` in `place` names a record of `kind` (see NamedRecord). Every rule
  // argument that names a record is declared so, beside the rule.
  void names(const std::string& function_name, Place place, std::string field, std::string kind,
             Handler not_found = {});
  // Declares that the route answers JSON, refusals included.
  void answers_json(const std::string& function_name) { json_routes_.push_back(function_name); }
  // Run after the application's hooks, only for requests to this blueprint's endpoints.
  void before_request(BeforeRequestHook hook) { before_.push_back(std::move(hook)); }
  void after_request(AfterRequestHook hook) { after_.push_back(std::move(hook)); }
  void teardown_request(TeardownHook hook) { teardown_.push_back(std::move(hook)); }
  void context_processor(ContextProcessor processor) { processors_.push_back(std::move(processor)); }
  // status 0: any HTTPException.
  void errorhandler(int status, ErrorHandler handler) { error_handlers_[status] = std::move(handler); }
  // Called with the App when the blueprint is registered: app-wide hooks, filters, processors.
  void on_register(std::function<void(App&)> callback) { on_register_.push_back(std::move(callback)); }

  const std::string& name() const { return name_; }
  const std::string& url_prefix() const { return url_prefix_; }

  struct RouteSpec {
    std::string rule;
    std::vector<std::string> methods;
    Handler handler;
    std::string function_name;
  };
  const std::vector<RouteSpec>& routes() const { return routes_; }
  const std::vector<NamedRecord>& named_records() const { return named_; }
  const std::vector<std::string>& json_routes() const { return json_routes_; }
  const std::vector<BeforeRequestHook>& before_hooks() const { return before_; }
  const std::vector<AfterRequestHook>& after_hooks() const { return after_; }
  const std::vector<TeardownHook>& teardown_hooks() const { return teardown_; }
  const std::vector<ContextProcessor>& context_processors() const { return processors_; }
  const std::map<int, ErrorHandler>& error_handlers() const { return error_handlers_; }
  const std::vector<std::function<void(App&)>>& register_callbacks() const { return on_register_; }

 private:
  std::string name_;
  std::string url_prefix_;
  std::vector<RouteSpec> routes_;
  std::vector<NamedRecord> named_;  // endpoint holds the function name until registered
  std::vector<std::string> json_routes_;
  std::vector<BeforeRequestHook> before_;
  std::vector<AfterRequestHook> after_;
  std::vector<TeardownHook> teardown_;
  std::vector<ContextProcessor> processors_;
  std::map<int, ErrorHandler> error_handlers_;
  std::vector<std::function<void(App&)>> on_register_;
};

}  // namespace kov::web
