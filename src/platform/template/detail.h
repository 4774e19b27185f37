// Internals of the template engine shared by its parser, evaluator and filters: the syntax tree, the
// render context and the value helpers. Not for use outside src/platform/template.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/template/template.h"

namespace kov::tmpl::detail {

struct Ctx;
struct Template;

// An error without a place: whoever catches it adds the template name and line.
struct EvalError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---- value helpers (value.cpp) -------------------------------------------------------------------

const Json& null_json();
bool is_num(const Json& j);  // number or boolean (Python's bool is an int)
bool is_int(const Json& j);  // integer or boolean
// Throws EvalError for a float or an unsigned integer that does not fit.
std::int64_t as_int(const Json& j);
// The integer a float truncates to, when it fits in 64 bits (converting one that does not is
// undefined); absent for NaN, the infinities and the rest.
std::optional<std::int64_t> float_to_int(double d);
double as_double(const Json& j);
std::string format_float(double d);                 // Python's repr(float): 5.0, 0.1, 1e-05, 1e+16
void append_text(std::string& out, const Json& j);  // Python's str()
void append_repr(std::string& out, const Json& j);  // Python's repr()
std::string to_text(const Value& v);
void append_escaped(std::string& out, std::string_view s);
std::string escape_html(std::string_view s);
// Python's str.replace: the first `count` occurrences of `from` (every one when count < 0); an empty
// `from` changes nothing.
std::string replace_text(std::string_view s, std::string_view from, std::string_view to, std::int64_t count);
void append_output(std::string& out, const Value& v);  // escaped unless safe
bool truthy(const Value& v);
bool values_equal(const Value& a, const Value& b);
bool json_equal(const Json& a, const Json& b);
int json_compare(const Json& a, const Json& b);  // throws EvalError for types Python cannot order
std::string type_name(const Value& v);
std::string type_name(const Json& j);
// printf-style formatting as Python's `fmt % args`: %s %r %d %i %f %e %g %x %o %c %%.
std::string printf_format(std::string_view fmt, const std::vector<Value>& args);
// str.format(): {} {0} {name} with a format spec [[fill]align][sign][,][0][width][.prec][type].
std::string python_format(std::string_view fmt, const CallArgs& args);
std::string format_spec(const Value& v, std::string_view spec);
// UTF-8 helpers: byte offsets of each code point (plus the end).
std::vector<std::size_t> utf8_offsets(std::string_view s);
std::size_t utf8_length(std::string_view s);
// Case mapping for Latin, Greek and Cyrillic letters; other text is left unchanged.
std::string utf8_upper(std::string_view s);
std::string utf8_lower(std::string_view s);
// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t cp);
std::string utf8_title(std::string_view s);       // Jinja's `title` filter (words split at blanks - ( { [ <)
std::string utf8_capitalize(std::string_view s);  // first letter upper, the rest lower
std::string utf8_python_title(std::string_view s);  // str.title()

// ---- engine objects ------------------------------------------------------------------------------

struct Object {
  virtual ~Object() = default;
  virtual std::string kind() const = 0;
  virtual bool callable() const { return false; }
  virtual Value call(Ctx& ctx, const CallArgs& args, int line) const;
  virtual Value attr(Ctx& ctx, const std::string& name) const;
  // A method call obj.name(args); nullopt when the object has no such method.
  virtual std::optional<Value> method(Ctx&, const std::string&, const CallArgs&, int) const {
    return std::nullopt;
  }
};

struct GlobalObject : Object {
  std::string name;
  Function fn;
  std::string kind() const override { return "function"; }
  bool callable() const override { return true; }
  Value call(Ctx& ctx, const CallArgs& args, int line) const override;
};

using FilterMap = std::unordered_map<std::string, Filter>;
using GlobalMap = std::unordered_map<std::string, std::shared_ptr<const GlobalObject>>;

// ---- syntax tree ---------------------------------------------------------------------------------

struct Expr {
  int line;
  explicit Expr(int l) : line(l) {}
  virtual ~Expr() = default;
  virtual Value eval(Ctx& ctx) const = 0;
};
using ExprPtr = std::unique_ptr<Expr>;

struct ArgList {
  std::vector<ExprPtr> positional;
  std::vector<std::pair<std::string, ExprPtr>> named;
};

struct LiteralExpr : Expr {
  Json value;
  LiteralExpr(int l, Json v) : Expr(l), value(std::move(v)) {}
  Value eval(Ctx&) const override { return Value::borrowed(value); }
};
struct NameExpr : Expr {
  std::string name;
  NameExpr(int l, std::string n) : Expr(l), name(std::move(n)) {}
  Value eval(Ctx& ctx) const override;
};
struct AttrExpr : Expr {
  ExprPtr obj;
  std::string name;
  AttrExpr(int l, ExprPtr o, std::string n) : Expr(l), obj(std::move(o)), name(std::move(n)) {}
  Value eval(Ctx& ctx) const override;
};
struct IndexExpr : Expr {
  ExprPtr obj, index;
  IndexExpr(int l, ExprPtr o, ExprPtr i) : Expr(l), obj(std::move(o)), index(std::move(i)) {}
  Value eval(Ctx& ctx) const override;
};
struct SliceExpr : Expr {
  ExprPtr obj, start, stop, step;  // any but obj may be null
  explicit SliceExpr(int l) : Expr(l) {}
  Value eval(Ctx& ctx) const override;
};
struct CallExpr : Expr {
  ExprPtr callee;
  ArgList args;
  const AttrExpr* method = nullptr;  // callee when it is `obj.name`
  explicit CallExpr(int l) : Expr(l) {}
  Value eval(Ctx& ctx) const override;
};
struct FilterExpr : Expr {
  ExprPtr input;
  std::string name;
  ArgList args;
  explicit FilterExpr(int l) : Expr(l) {}
  Value eval(Ctx& ctx) const override;
  Value apply(Ctx& ctx, const Value& in) const;
};
struct TestExpr : Expr {
  ExprPtr input;
  std::string name;
  ArgList args;
  bool negated = false;
  explicit TestExpr(int l) : Expr(l) {}
  Value eval(Ctx& ctx) const override;
};
struct UnaryExpr : Expr {
  char op;  // '-', '+'
  ExprPtr x;
  UnaryExpr(int l, char o, ExprPtr e) : Expr(l), op(o), x(std::move(e)) {}
  Value eval(Ctx& ctx) const override;
};
struct NotExpr : Expr {
  ExprPtr x;
  NotExpr(int l, ExprPtr e) : Expr(l), x(std::move(e)) {}
  Value eval(Ctx& ctx) const override;
};
enum class BinOp { Add, Sub, Mul, Div, FloorDiv, Mod, Pow, Concat };
struct BinaryExpr : Expr {
  BinOp op;
  ExprPtr l, r;
  BinaryExpr(int ln, BinOp o, ExprPtr a, ExprPtr b) : Expr(ln), op(o), l(std::move(a)), r(std::move(b)) {}
  Value eval(Ctx& ctx) const override;
};
struct LogicExpr : Expr {
  bool is_and;
  ExprPtr l, r;
  LogicExpr(int ln, bool a, ExprPtr x, ExprPtr y) : Expr(ln), is_and(a), l(std::move(x)), r(std::move(y)) {}
  Value eval(Ctx& ctx) const override;
};
enum class CmpOp { Eq, Ne, Lt, Le, Gt, Ge, In, NotIn };
struct CompareExpr : Expr {
  ExprPtr first;
  std::vector<std::pair<CmpOp, ExprPtr>> rest;
  explicit CompareExpr(int l) : Expr(l) {}
  Value eval(Ctx& ctx) const override;
};
struct CondExpr : Expr {
  ExprPtr cond, then, otherwise;  // otherwise may be null (undefined)
  explicit CondExpr(int l) : Expr(l) {}
  Value eval(Ctx& ctx) const override;
};
struct ListExpr : Expr {
  std::vector<ExprPtr> items;
  explicit ListExpr(int l) : Expr(l) {}
  Value eval(Ctx& ctx) const override;
};
struct DictExpr : Expr {
  std::vector<std::pair<ExprPtr, ExprPtr>> items;
  explicit DictExpr(int l) : Expr(l) {}
  Value eval(Ctx& ctx) const override;
};

struct Node {
  int line;
  explicit Node(int l) : line(l) {}
  virtual ~Node() = default;
  virtual void render(Ctx& ctx) const = 0;
};
using NodePtr = std::unique_ptr<Node>;
using Body = std::vector<NodePtr>;

struct TextNode : Node {
  std::string text;
  TextNode(int l, std::string t) : Node(l), text(std::move(t)) {}
  void render(Ctx& ctx) const override;
};
struct OutputNode : Node {
  ExprPtr expr;
  OutputNode(int l, ExprPtr e) : Node(l), expr(std::move(e)) {}
  void render(Ctx& ctx) const override;
};
struct IfNode : Node {
  std::vector<std::pair<ExprPtr, Body>> branches;
  Body otherwise;
  explicit IfNode(int l) : Node(l) {}
  void render(Ctx& ctx) const override;
};
struct ForNode : Node {
  std::vector<std::string> targets;
  ExprPtr iter, cond;
  Body body, otherwise;
  explicit ForNode(int l) : Node(l) {}
  void render(Ctx& ctx) const override;
};
struct SetNode : Node {
  std::vector<std::string> targets;
  std::string attr;  // `set ns.attr = ...` when not empty (targets holds ns)
  ExprPtr value;
  explicit SetNode(int l) : Node(l) {}
  void render(Ctx& ctx) const override;
};
struct SetBlockNode : Node {
  std::string target;
  std::vector<std::unique_ptr<FilterExpr>> filters;
  Body body;
  explicit SetBlockNode(int l) : Node(l) {}
  void render(Ctx& ctx) const override;
};
struct FilterBlockNode : Node {
  std::vector<std::unique_ptr<FilterExpr>> filters;
  Body body;
  explicit FilterBlockNode(int l) : Node(l) {}
  void render(Ctx& ctx) const override;
};
struct IncludeNode : Node {
  ExprPtr name;
  bool ignore_missing = false;
  bool with_context = true;
  explicit IncludeNode(int l) : Node(l) {}
  void render(Ctx& ctx) const override;
};
struct ExtendsNode : Node {
  ExprPtr name;
  explicit ExtendsNode(int l) : Node(l) {}
  void render(Ctx& ctx) const override;
};
struct BlockNode : Node {
  std::string name;
  Body body;
  explicit BlockNode(int l) : Node(l) {}
  void render(Ctx& ctx) const override;
};
struct Param {
  std::string name;
  ExprPtr default_value;  // may be null
};
struct MacroNode : Node {
  std::string name;
  std::vector<Param> params;
  Body body;
  explicit MacroNode(int l) : Node(l) {}
  void render(Ctx& ctx) const override;
};
struct CallBlockNode : Node {
  std::unique_ptr<CallExpr> call;
  std::vector<Param> params;  // of caller()
  Body body;
  explicit CallBlockNode(int l) : Node(l) {}
  void render(Ctx& ctx) const override;
};
struct ImportNode : Node {
  ExprPtr name;
  std::string alias;                                       // `import ... as alias`
  std::vector<std::pair<std::string, std::string>> names;  // `from ... import a as b`
  bool with_context = false;
  explicit ImportNode(int l) : Node(l) {}
  void render(Ctx& ctx) const override;
};
struct WithNode : Node {
  std::vector<std::pair<std::string, ExprPtr>> assigns;
  Body body;
  explicit WithNode(int l) : Node(l) {}
  void render(Ctx& ctx) const override;
};

struct Template {
  std::string name;
  Body body;
  std::vector<const BlockNode*> blocks;  // every block, nested ones too
};

// Throws TemplateError naming `name` on a syntax error.
std::shared_ptr<const Template> parse(const std::string& name, std::string_view source);

// ---- rendering ------------------------------------------------------------------------------------

struct Loader {
  virtual ~Loader() = default;
  // Null when no template has that name (or the name is refused).
  virtual std::shared_ptr<const Template> load(const std::string& name) const = 0;
};

struct Frame {
  std::vector<std::pair<std::string, Value>> vars;
  const Value* find(std::string_view name) const {
    for (const auto& [k, v] : vars)
      if (k == name) return &v;
    return nullptr;
  }
  void set(std::string_view name, Value v) {
    for (auto& [k, x] : vars)
      if (k == name) {
        x = std::move(v);
        return;
      }
    vars.emplace_back(std::string(name), std::move(v));
  }
};

struct BlockRef {
  const BlockNode* node;
  const Template* tmpl;
};

// One template rendered as a document (a render, an include, an import) with its extends chain.
struct Doc {
  std::unordered_map<std::string_view, std::vector<BlockRef>> blocks;  // most derived first
  const Template* parent = nullptr;
  bool extending = false;  // after `extends`: output outside blocks is dropped
  std::string discard;
};

// State of one Environment::render call; never shared between threads.
struct Root {
  const Loader* loader;
  const Json* context;
  std::shared_ptr<const FilterMap> filters;
  std::shared_ptr<const GlobalMap> globals;
  std::deque<Frame> module_frames;  // frames of imported templates (stable addresses)
  std::vector<std::shared_ptr<const Template>> keep;
  int depth = 0;
};

struct Ctx {
  Root* root;
  std::vector<Frame*> frames;
  const Template* tmpl;
  Doc* doc;
  std::string* out;
  bool sees_context = true;
  const std::vector<BlockRef>* block_chain = nullptr;  // for super()
  std::size_t block_index = 0;
};

[[noreturn]] void fail(const Ctx& ctx, int line, const std::string& message);
std::string render_template(const Loader& loader, std::shared_ptr<const Template> t, const Json& context,
                            std::shared_ptr<const FilterMap> filters,
                            std::shared_ptr<const GlobalMap> globals);

// Built-in filters (filters.cpp) and tests.
FilterMap builtin_filters();
using TestFn = bool (*)(const Value& v, const CallArgs& args);
const TestFn* find_test(const std::string& name);
// The filters of the render running on this thread (for `map('upper')` and the like).
const FilterMap* current_filters();
void set_current_filters(const FilterMap* filters);

// Attribute access as templates see it (`a.b`): keys of objects, fields of engine objects.
Value get_attr(Ctx& ctx, const Value& obj, const std::string& name);
// Attribute access for filters (no engine objects): dotted paths "a.b.0" into JSON.
Value get_path(const Value& obj, std::string_view path);

}  // namespace kov::tmpl::detail
