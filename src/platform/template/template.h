// A small Jinja-like template engine over nlohmann::json: pages, e-mails and receipts are rendered
// with it. Templates are parsed once, cached by name, and rendered from many threads at once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Syntax: Jinja 2's, with autoescape on: {{ expr }}, {% if/elif/else %}, {% for a, b in xs if c %}
// with loop.*, {% set %} (also `set ns.x =` and block set), {% with %}, {% include %}, {% extends %}
// with {% block %} and super(), {% macro %} with {% call %}/caller(), {% import %}/{% from %},
// {% filter %}, {% raw %}, {# #}, whitespace control with '-'. Globals range(), dict(), namespace().
// Output matches Jinja's (numbers print as Python prints them, None/True/False, escaping as
// markupsafe), except where this engine is lenient or JSON differs:
//  - an attribute or key of an undefined or none value is undefined, not an error (Jinja's
//    ChainableUndefined); a loop over none or undefined runs its else branch;
//  - mappings are nlohmann::json objects, so their keys iterate in sorted order;
//  - tuples are lists (print as [1, 2]); integers beyond 64 bits become floats;
//  - an included template also sees the includer's `loop`, and every block sees the variables
//    around it (as Jinja's `scoped` blocks do).
// Like Jinja: an imported template does not see the render context unless `with context`; one
// trailing newline of a template is dropped; arithmetic or ordering on undefined is an error.
namespace kov::tmpl {

using Json = nlohmann::json;

// JSON text as the `tojson` filter writes it, safe to embed in a <script> element: Python's ", " and
// ": " separators, ASCII only, and < > & ' written as \u003c \u003e \u0026 \u0027.
std::string html_safe_json(const Json& value);

namespace detail {
struct Object;
}

// A value in a template: JSON plus a "safe" flag marking markup that is not escaped again.
// A value may also be undefined (a missing name or key: prints as nothing, is falsy) or one of the
// engine's own objects (a macro, a global function, `loop`, an imported module).
// Copies are cheap: the JSON is shared, never copied, between a value and its copies.
class Value {
 public:
  Value();  // undefined
  Value(Json j);
  static Value safe(std::string html);
  // Refers to `j` without copying it: `j` must outlive the value and all its copies.
  static Value borrowed(const Json& j);

  const Json& json() const { return *json_; }
  bool is_safe() const { return safe_; }
  bool is_undefined() const { return undefined_; }
  // The text the value prints as, before escaping (Python's str(): None, True, 5.0, [1, 'a']).
  std::string to_string() const;
  // Python's truthiness: undefined, none, false, 0, "", [] and {} are false.
  bool truthy() const;

  // Engine internals.
  Value child(const Json& j) const;  // `j` lies inside json(): shares this value's ownership
  static Value from_object(std::shared_ptr<const detail::Object> object);
  const detail::Object* object() const { return object_; }
  Value with_safe(bool safe) const&;
  Value with_safe(bool safe) &&;

 private:
  std::shared_ptr<const void> keep_;  // owns *json_ or *object_ (null when borrowed)
  const Json* json_;
  const detail::Object* object_ = nullptr;
  bool safe_ = false;
  bool undefined_ = true;
};

struct CallArgs {
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> named;
  const Value* find(std::string_view name) const;
  // The argument at `index` if given by position, else the one given by `name`, else null.
  const Value* get(std::size_t index, std::string_view name) const;
};

using Filter = std::function<Value(const Value& input, const CallArgs& args)>;
using Function = std::function<Value(const CallArgs& args)>;

// what() is "<template>:<line>: <message>"; line is 0 when no line applies (a missing template).
class TemplateError : public std::runtime_error {
 public:
  TemplateError(std::string template_name, int line, const std::string& message);
  const std::string& template_name() const { return template_name_; }
  int line() const { return line_; }
  const std::string& message() const { return message_; }

 private:
  std::string template_name_;
  int line_;
  std::string message_;
};

// Holds the templates, filters and globals. Register filters, globals and in-memory templates at
// start-up; render from any number of threads afterwards (registration is safe then too).
class Environment {
 public:
  Environment();                                       // no folder: only add_template sources
  explicit Environment(std::filesystem::path folder);  // templates loaded from this folder on first use
  ~Environment();
  Environment(Environment&&) noexcept;
  Environment& operator=(Environment&&) noexcept;

  // In-memory templates (tests, e-mails); they take precedence over files of the same name.
  void add_template(std::string name, std::string source);
  void add_filter(std::string name, Filter f);  // replaces a filter of the same name
  void add_global(std::string name, Function f);

  // Throws TemplateError. The context should be a JSON object (anything else counts as empty).
  std::string render(const std::string& name, const Json& context) const;
  // Renders a source that is not cached, under the name "<string>"; it may include named templates.
  std::string render_string(std::string_view source, const Json& context) const;

  // Include/extends/import/macro nesting allowed before a render fails (default 64).
  static constexpr int kMaxDepth = 64;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kov::tmpl
