// Evaluation of expressions and rendering of statements. A render reads the parsed templates and the
// context and writes only its own state (Root, frames, the output string).
#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/template/detail.h"

namespace kov::tmpl::detail {

// Messages quote at most short tokens of a template, never its text: names are cut, and so is the
// whole message.
void fail(const Ctx& ctx, int line, const std::string& message) {
  // The limit counts bytes before the dots are added, so a cut message is 303 bytes long.
  constexpr std::size_t kMaxMessage = 300;
  std::string m = message.size() > kMaxMessage ? message.substr(0, kMaxMessage) + "..." : message;
  // A context without a template is reported under the name "<string>", so ctx.tmpl may be null
  // here.
  throw TemplateError(ctx.tmpl ? ctx.tmpl->name : std::string("<string>"), line, m);
}

namespace {

constexpr int kMaxDepth = Environment::kMaxDepth;

// Counts nested macro calls, caller() bodies, includes and imports in one counter on Root, so a
// cycle that mixes them, such as a macro that includes the template calling it, still ends in an
// error instead of a stack overflow.
struct DepthGuard {
  Root* root;
  DepthGuard(const Ctx& ctx, int line) : root(ctx.root) {
    if (++root->depth > kMaxDepth) {
      // A constructor that throws gets no destructor call, so the increment must be undone here or
      // the counter would stay one too high.
      --root->depth;
      fail(ctx, line, "maximum template recursion depth (" + std::to_string(kMaxDepth) + ") exceeded");
    }
  }
  ~DepthGuard() { --root->depth; }
};

// Renders `body` into `*ctx.out`; errors without a place get the line of the node that raised them.
void render_body(Ctx& ctx, const Body& body) {
  for (const auto& node : body) {
    try {
      node->render(ctx);
    } catch (const TemplateError&) {
      // A TemplateError already carries the place of an inner node. Passing it on unchanged keeps
      // that place when the error climbs through several nested bodies.
      throw;
    } catch (const std::exception& e) {
      fail(ctx, node->line, e.what());
    }
  }
}

// Captures what a body writes by pointing ctx.out at a local buffer for the duration. The old
// pointer is put back on the error path too, since ctx would otherwise keep the address of a dead
// string.
std::string render_to_string(Ctx& ctx, const Body& body) {
  std::string buf;
  std::string* saved = ctx.out;
  ctx.out = &buf;
  try {
    render_body(ctx, body);
  } catch (...) {
    ctx.out = saved;
    throw;
  }
  ctx.out = saved;
  return buf;
}

// Evaluates positional arguments first, then named ones, each group from left to right. Named
// arguments stay a list of pairs, so the callee decides what an unknown or repeated name means.
CallArgs eval_args(Ctx& ctx, const ArgList& args) {
  CallArgs out;
  out.positional.reserve(args.positional.size());
  for (const auto& e : args.positional) out.positional.push_back(e->eval(ctx));
  out.named.reserve(args.named.size());
  for (const auto& [k, e] : args.named) out.named.emplace_back(k, e->eval(ctx));
  return out;
}

// Resolves the operand of include, extends and import. Each template found is added to root->keep,
// because blocks, macros and Doc::parent refer to templates and their nodes by raw pointer until
// the render ends. Null comes back only with ignore_missing.
std::shared_ptr<const Template> load_or_fail(Ctx& ctx, int line, const Value& name_value,
                                             bool ignore_missing) {
  if (name_value.json().is_array()) {  // the first of several that exists
    for (const auto& n : name_value.json()) {
      // An entry that is not a string is passed over rather than turned into a name, so [none,
      // "a"] tries just "a".
      if (!n.is_string()) continue;
      if (auto t = ctx.root->loader->load(n.get<std::string>())) {
        ctx.root->keep.push_back(t);
        return t;
      }
    }
    if (ignore_missing) return nullptr;
    fail(ctx, line, "none of the templates " + to_text(name_value) + " found");
  }
  std::string name = to_text(name_value);
  auto t = ctx.root->loader->load(name);
  if (!t) {
    if (ignore_missing) return nullptr;
    std::string shown = name.size() > 80 ? name.substr(0, 80) + "..." : name;
    fail(ctx, line, "template '" + shown + "' not found");
  }
  ctx.root->keep.push_back(t);
  return t;
}

// Renders a template as a document: registers its blocks and follows its `extends` chain.
void render_document(Ctx& ctx, const Template* t) {
  // Every document gets its own Doc, so the blocks of an included or imported template do not mix
  // with those of the template that pulls it in.
  Doc doc;
  Doc* saved_doc = ctx.doc;
  const Template* saved_tmpl = ctx.tmpl;
  std::string* real_out = ctx.out;
  ctx.doc = &doc;
  int levels = 0;
  try {
    while (true) {
      // Levels are visited from child to ancestor and each appends its blocks, so index 0 of a
      // chain is the most derived version and index + 1 is what super() renders. With child,
      // middle and base all defining "a", the chain is [child, middle, base].
      for (const BlockNode* b : t->blocks) doc.blocks[b->name].push_back(BlockRef{b, t});
      ctx.tmpl = t;
      // ExtendsNode sets these fields while the body runs. They are cleared for each level so that
      // the parent template may have an `extends` of its own.
      doc.parent = nullptr;
      doc.extending = false;
      // ExtendsNode has pointed ctx.out at doc.discard during the previous round, so the real
      // output must be restored before the parent's body is rendered.
      ctx.out = real_out;
      // A child's body is rendered even when it extends something, as its top-level sets and
      // macros have to run. They land in the same frames the parent is rendered with, so the
      // parent's text and blocks can see them.
      render_body(ctx, t->body);
      if (!doc.parent) break;
      // Templates that extend each other in a circle would keep this loop going forever. The
      // DepthGuard does not help here, because following `extends` is a loop and not a recursion.
      if (++levels > kMaxDepth) fail(ctx, 0, "maximum template recursion depth exceeded in 'extends'");
      t = doc.parent;
    }
  } catch (...) {
    ctx.doc = saved_doc;
    ctx.tmpl = saved_tmpl;
    ctx.out = real_out;
    throw;
  }
  // ctx.doc and possibly ctx.out point into the local Doc, so they must be reset before it goes
  // out of scope. The error path above does the same.
  ctx.doc = saved_doc;
  ctx.tmpl = saved_tmpl;
  ctx.out = real_out;
}

// Renders version `index` of a block. The chain and index are stored in ctx for super(), and tmpl
// is switched so that errors name the template that wrote this version. The frames of the
// surrounding code stay visible underneath the new one.
void render_block(Ctx& ctx, const std::vector<BlockRef>& chain, std::size_t index) {
  const Template* saved_tmpl = ctx.tmpl;
  const std::vector<BlockRef>* saved_chain = ctx.block_chain;
  std::size_t saved_index = ctx.block_index;
  ctx.tmpl = chain[index].tmpl;
  ctx.block_chain = &chain;
  ctx.block_index = index;
  Frame f;  // sets inside a block stay inside it
  ctx.frames.push_back(&f);
  try {
    render_body(ctx, chain[index].node->body);
  } catch (...) {
    ctx.frames.pop_back();
    ctx.tmpl = saved_tmpl;
    ctx.block_chain = saved_chain;
    ctx.block_index = saved_index;
    throw;
  }
  ctx.frames.pop_back();
  ctx.tmpl = saved_tmpl;
  ctx.block_chain = saved_chain;
  ctx.block_index = saved_index;
}

// ---- engine objects ------------------------------------------------------------------------------

struct MacroObject : Object {
  const MacroNode* node;
  const Template* tmpl;
  std::vector<Frame*> closure;
  bool sees_context;
  std::string kind() const override { return "macro"; }
  bool callable() const override { return true; }
  Value call(Ctx& ctx, const CallArgs& args, int line) const override {
    return invoke(ctx, args, line, nullptr);
  }

  // Binds the arguments, renders the body into a buffer and returns it as safe text. `caller` is
  // null for a plain call and set by CallBlockNode. For parameters (a, b=1), the call m(5, 6, 7,
  // c=8) gives a=5, b=6, varargs=[7] and kwargs={"c": 8}.
  Value invoke(Ctx& ctx, const CallArgs& args, int line, const Value* caller) const {
    DepthGuard guard(ctx, line);
    Frame f;
    // The scope is built from the frames where the macro was defined, not from those of the call,
    // so a macro cannot see local variables of its caller. The output pointer stays null until the
    // buffer exists.
    Ctx sub{ctx.root, closure, tmpl, ctx.doc, nullptr, sees_context};
    sub.frames.push_back(&f);
    // Surplus arguments are stored as plain JSON, so a safe mark or an engine object passed this
    // way is not carried into the body.
    Json varargs = Json::array();
    for (std::size_t i = 0; i < args.positional.size(); ++i) {
      if (i < node->params.size())
        f.set(node->params[i].name, args.positional[i]);
      else
        varargs.push_back(args.positional[i].json());
    }
    Json kwargs = Json::object();
    for (const auto& [k, v] : args.named) {
      bool known = false;
      for (const auto& p : node->params) known = known || p.name == k;
      if (known)
        f.set(k, v);
      else
        kwargs[k] = v.json();
    }
    // Defaults are filled in after the passed arguments and in parameter order, and are evaluated
    // in the macro's own scope. A default can therefore use an earlier parameter: with (a, b=a),
    // m(3) sets b to 3.
    for (const auto& p : node->params) {
      if (f.find(p.name)) continue;
      f.set(p.name, p.default_value ? p.default_value->eval(sub) : Value());
    }
    f.set("varargs", Value(std::move(varargs)));
    f.set("kwargs", Value(std::move(kwargs)));
    if (caller) f.set("caller", *caller);
    std::string buf;
    sub.out = &buf;
    render_body(sub, node->body);
    // Values were written through the output routine while the body ran, so the result is marked
    // safe to keep it from being escaped a second time.
    return Value::safe(std::move(buf));
  }
};

// The function a macro sees as `caller`. It renders the body of the call block in a copy of the
// context saved at that block, so the body reads the variables of the call site and not those of
// the macro.
struct CallerObject : Object {
  const CallBlockNode* node;
  Ctx site;  // where the call block stands
  std::string kind() const override { return "macro"; }
  bool callable() const override { return true; }
  Value call(Ctx& ctx, const CallArgs& args, int line) const override {
    DepthGuard guard(ctx, line);
    Frame f;
    // A fresh copy is made for each call, since a macro may call caller() several times and each
    // run needs its own frame and output buffer.
    Ctx sub = site;
    sub.frames.push_back(&f);
    for (std::size_t i = 0; i < node->params.size(); ++i) {
      // A parameter is looked up by position or by name, then falls back to its default and
      // finally to an undefined value. Earlier parameters are already in the frame when a default
      // is evaluated.
      const Value* v = args.get(i, node->params[i].name);
      f.set(node->params[i].name,
            v ? *v : (node->params[i].default_value ? node->params[i].default_value->eval(sub) : Value()));
    }
    std::string buf;
    sub.out = &buf;
    render_body(sub, node->body);
    return Value::safe(std::move(buf));
  }
};

// What `import ... as x` binds. It reads the module's top-level frame on each access and does not
// own it: the frame lives in root->module_frames. A name the module did not set gives an undefined
// value.
struct ModuleObject : Object {
  Frame* frame;
  std::string name;
  std::string kind() const override { return "module"; }
  Value attr(Ctx&, const std::string& n) const override {
    const Value* v = frame->find(n);
    return v ? *v : Value();
  }
};

struct NamespaceObject : Object {
  // Mutable because SetNode reaches the object through a const pointer and still has to write to
  // it. All holders of the same namespace see the change, which is how a loop body can pass a
  // result out of its frame.
  mutable Json data = Json::object();
  std::string kind() const override { return "namespace"; }
  Value attr(Ctx&, const std::string& n) const override {
    auto it = data.find(n);
    return it == data.end() ? Value() : Value(*it);  // a copy: the namespace may change later
  }
};

// The `loop` variable. One object serves all rounds of a loop: ForNode moves index0 forward, and
// `items` points at ForNode's local vector, so the object is usable only while that loop runs.
struct LoopObject : Object {
  const std::vector<Value>* items = nullptr;
  std::size_t index0 = 0;
  std::string kind() const override { return "loop"; }
  Value attr(Ctx&, const std::string& n) const override {
    // In the second round over three items, index0 is 1, so index is 2, revindex is 3 - 1 = 2 and
    // revindex0 is 1. The subtractions cannot wrap, because index0 stays below the length while a
    // body is rendered.
    std::size_t len = items->size();
    if (n == "index") return Value(Json(index0 + 1));
    if (n == "index0") return Value(Json(index0));
    if (n == "first") return Value(Json(index0 == 0));
    if (n == "last") return Value(Json(index0 + 1 == len));
    if (n == "length") return Value(Json(len));
    if (n == "revindex") return Value(Json(len - index0));
    if (n == "revindex0") return Value(Json(len - index0 - 1));
    if (n == "depth") return Value(Json(1));
    if (n == "depth0") return Value(Json(0));
    // At either end of the list the neighbour does not exist and the result is an undefined value
    // rather than an error.
    if (n == "previtem") return index0 > 0 ? (*items)[index0 - 1] : Value();
    if (n == "nextitem") return index0 + 1 < len ? (*items)[index0 + 1] : Value();
    return Value();
  }
  std::optional<Value> method(Ctx&, const std::string& n, const CallArgs& args, int) const override {
    if (n == "cycle") {
      if (args.positional.empty()) throw EvalError("no items for cycling given");
      // With three arguments, the fifth round has index0 4 and 4 % 3 = 1 picks the second one. The
      // check above also keeps the modulo from dividing by zero.
      return args.positional[index0 % args.positional.size()];
    }
    return std::nullopt;
  }
};

// Built-in globals that need the render context.
struct BuiltinObject : Object {
  enum Kind { Range, Dict, Namespace, Super } which;
  explicit BuiltinObject(Kind k) : which(k) {}
  std::string kind() const override { return "function"; }
  bool callable() const override { return true; }
  Value call(Ctx& ctx, const CallArgs& args, int line) const override {
    switch (which) {
      case Range: {
        std::int64_t start = 0, stop = 0, step = 1;
        // Reads one argument as an integer. The EvalError has no place of its own; CallExpr::eval
        // or render_body adds the line.
        auto num = [&](std::size_t i) {
          const Json& j = args.positional[i].json();
          if (!is_int(j)) throw EvalError("range() takes integers, not " + type_name(args.positional[i]));
          return as_int(j);
        };
        if (args.positional.size() == 1) {
          stop = num(0);
        } else if (args.positional.size() >= 2) {
          start = num(0);
          stop = num(1);
          if (args.positional.size() >= 3) step = num(2);
        } else {
          throw EvalError("range expected at least 1 argument");
        }
        // A zero step would never reach `stop`, so it is refused before the loop.
        if (step == 0) throw EvalError("range() step must not be zero");
        Json out = Json::array();
        // The comparison turns round for a negative step: range(5, 0, -2) yields 5, 3, 1. If the
        // start is already at or past the stop, the list is empty.
        for (std::int64_t i = start; step > 0 ? i < stop : i > stop;) {
          // Caps the list at 100000 elements. The test runs before each push, so a huge range
          // fails after that many elements instead of using up memory.
          if (out.size() >= 100000) throw EvalError("range() too large");
          out.push_back(i);
          // A step past the 64-bit limits is past `stop` too.
          if (__builtin_add_overflow(i, step, &i)) break;
        }
        return Value(std::move(out));
      }
      case Dict: {
        Json out = Json::object();
        for (const auto& [k, v] : args.named) out[k] = v.json();
        return Value(std::move(out));
      }
      case Namespace: {
        auto ns = std::make_shared<NamespaceObject>();
        // A dict given as the first argument seeds the namespace by copy; named arguments are
        // written afterwards and win over equal keys.
        if (!args.positional.empty() && args.positional[0].json().is_object())
          ns->data = args.positional[0].json();
        for (const auto& [k, v] : args.named) ns->data[k] = v.json();
        return Value::from_object(std::move(ns));
      }
      // Renders the next version in the chain that render_block stored. render_block raises the
      // index while it runs, so super() inside that parent goes one step further, until the last
      // version has no successor and the call fails.
      case Super: {
        if (!ctx.block_chain) fail(ctx, line, "super() used outside a block");
        if (ctx.block_index + 1 >= ctx.block_chain->size()) fail(ctx, line, "no parent block for super()");
        std::string buf;
        std::string* saved = ctx.out;
        // render_block writes to ctx.out, but super() is an expression and has to return its text,
        // so the output is redirected and then restored on both paths.
        ctx.out = &buf;
        try {
          render_block(ctx, *ctx.block_chain, ctx.block_index + 1);
        } catch (...) {
          ctx.out = saved;
          throw;
        }
        ctx.out = saved;
        return Value::safe(std::move(buf));
      }
    }
    return Value();
  }
};

const Value* builtin_global(std::string_view name) {
  static const Value range = Value::from_object(std::make_shared<BuiltinObject>(BuiltinObject::Range));
  static const Value dict = Value::from_object(std::make_shared<BuiltinObject>(BuiltinObject::Dict));
  static const Value ns = Value::from_object(std::make_shared<BuiltinObject>(BuiltinObject::Namespace));
  static const Value super = Value::from_object(std::make_shared<BuiltinObject>(BuiltinObject::Super));
  if (name == "range") return &range;
  if (name == "dict") return &dict;
  if (name == "namespace") return &ns;
  if (name == "super") return &super;
  return nullptr;
}

// Searches the frames from innermost to outermost, then the context, the registered globals and
// last the built-ins. A template or context variable called "range" therefore hides the built-in
// one. A context key whose value is null counts as found and ends the search.
Value lookup(Ctx& ctx, const std::string& name) {
  for (auto it = ctx.frames.rbegin(); it != ctx.frames.rend(); ++it)
    if (const Value* v = (*it)->find(name)) return *v;
  if (ctx.sees_context && ctx.root->context->is_object()) {
    auto it = ctx.root->context->find(name);
    // The value refers to the caller's context instead of copying it, so the context must stay
    // alive and unchanged for the whole render.
    if (it != ctx.root->context->end()) return Value::borrowed(*it);
  }
  auto g = ctx.root->globals->find(name);
  if (g != ctx.root->globals->end()) return Value::from_object(g->second);
  if (const Value* b = builtin_global(name)) return *b;
  return Value();
}

// ---- methods on JSON values ------------------------------------------------------------------------

std::string strip_chars(std::string_view s, std::string_view chars, bool left, bool right) {
  auto in = [&](char c) {
    return chars.empty() ? (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')
                         : chars.find(c) != std::string_view::npos;
  };
  std::size_t b = 0, e = s.size();
  if (left)
    while (b < e && in(s[b])) ++b;
  if (right)
    while (e > b && in(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

Value string_arg(const CallArgs& args, std::size_t i, std::string_view name, const char* method) {
  const Value* v = args.get(i, name);
  if (!v) throw EvalError(std::string(method) + "() missing an argument");
  return *v;
}

// Python-style methods on plain values. An empty optional means that the type has no such method,
// and CallExpr::eval then looks for an attribute of that name. Errors are thrown as EvalError and
// get their line there.
std::optional<Value> json_method(const Value& obj, const std::string& name, const CallArgs& args) {
  const Json& j = obj.json();
  if (j.is_object()) {
    if (name == "items") {
      Json out = Json::array();
      for (auto it = j.begin(); it != j.end(); ++it) out.push_back(Json::array({it.key(), it.value()}));
      return Value(std::move(out));
    }
    if (name == "keys") {
      Json out = Json::array();
      for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
      return Value(std::move(out));
    }
    if (name == "values") {
      Json out = Json::array();
      for (const auto& v : j) out.push_back(v);
      return Value(std::move(out));
    }
    if (name == "get") {
      if (args.positional.empty()) throw EvalError("get() expected at least 1 argument");
      auto it = j.find(to_text(args.positional[0]));
      if (it != j.end()) return obj.child(*it);
      // A missing key without a fallback gives null, as in Python, and not an undefined value, so
      // later arithmetic reports a type error instead of an undefined name.
      return args.positional.size() > 1 ? args.positional[1] : Value(Json());
    }
    return std::nullopt;
  }
  if (j.is_string()) {
    const std::string& s = j.get_ref<const std::string&>();
    // These methods rearrange or change the text they were called on, so the result keeps the safe
    // mark of the original.
    auto keep_safe = [&](std::string r) { return Value(Json(std::move(r))).with_safe(obj.is_safe()); };
    if (name == "upper") return keep_safe(utf8_upper(s));
    if (name == "lower") return keep_safe(utf8_lower(s));
    if (name == "strip" || name == "lstrip" || name == "rstrip") {
      std::string chars = args.positional.empty() ? "" : to_text(args.positional[0]);
      // Both sides are stripped unless the name rules one out: "rstrip" turns off the left side
      // and "lstrip" the right.
      return keep_safe(strip_chars(s, chars, name != "rstrip", name != "lstrip"));
    }
    if (name == "startswith" || name == "endswith") {
      Value p = string_arg(args, 0, "prefix", name.c_str());
      std::vector<std::string> options;
      if (p.json().is_array())
        for (const auto& e : p.json())
          options.push_back(e.is_string() ? e.get<std::string>() : std::string());
      else
        options.push_back(to_text(p));
      bool r = false;
      // One matching option is enough. For the suffix test the length is compared first, because
      // the unsigned subtraction s.size() - o.size() would wrap round for an option longer than
      // the text.
      for (const auto& o : options)
        r = r ||
            (name == "startswith" ? s.compare(0, o.size(), o) == 0 && s.size() >= o.size()
                                  : s.size() >= o.size() && s.compare(s.size() - o.size(), o.size(), o) == 0);
      return Value(Json(r));
    }
    if (name == "replace") {
      std::string from = to_text(string_arg(args, 0, "old", "replace"));
      std::string to = to_text(string_arg(args, 1, "new", "replace"));
      std::int64_t count = args.positional.size() > 2 ? as_int(args.positional[2].json()) : -1;
      return keep_safe(replace_text(s, from, to, count));
    }
    if (name == "split") {
      Json out = Json::array();
      const Value* sep = args.get(0, "sep");
      // The default of -1 means no limit: it is neither equal to 0, which stops splitting, nor
      // above 0, which counts down.
      std::int64_t maxsplit = args.positional.size() > 1 ? as_int(args.positional[1].json()) : -1;
      // Without a separator, a run of whitespace counts as one break and no empty pieces arise: "
      // a  b " gives ["a", "b"].
      if (!sep || sep->json().is_null() || sep->is_undefined()) {
        std::size_t i = 0;
        while (i < s.size()) {
          while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
          if (i >= s.size()) break;
          if (maxsplit == 0) {
            out.push_back(strip_chars(s.substr(i), "", false, true));
            break;
          }
          std::size_t e = i;
          while (e < s.size() && !std::isspace(static_cast<unsigned char>(s[e]))) ++e;
          out.push_back(s.substr(i, e - i));
          if (maxsplit > 0) --maxsplit;
          i = e;
        }
      } else {
        std::string d = to_text(*sep);
        // An empty separator would be found at `pos` itself without moving forward, so the loop
        // below would never end.
        if (d.empty()) throw EvalError("empty separator");
        std::size_t pos = 0;
        // Here empty pieces are kept: "a,,b" gives "a", "" and "b". With maxsplit 1, "a,b,c" gives
        // "a" and "b,c", because the search is skipped once the count reaches 0 and the rest is
        // taken whole.
        while (true) {
          std::size_t p = maxsplit == 0 ? std::string::npos : s.find(d, pos);
          if (p == std::string::npos) {
            out.push_back(s.substr(pos));
            break;
          }
          out.push_back(s.substr(pos, p - pos));
          pos = p + d.size();
          if (maxsplit > 0) --maxsplit;
        }
      }
      return Value(std::move(out));
    }
    if (name == "format") return Value(Json(python_format(s, args)));
    if (name == "join") {
      if (args.positional.empty()) throw EvalError("join() takes one argument");
      std::string out;
      bool first = true;
      const Json& seq = args.positional[0].json();
      if (seq.is_array())
        for (const auto& e : seq) {
          // A flag is used rather than a test for empty output, so that an empty first element
          // still gets its separator: "," joined over ["", "a"] is ",a".
          if (!first) out += s;
          first = false;
          append_text(out, e);
        }
      return Value(Json(std::move(out)));
    }
    if (name == "title") return keep_safe(utf8_python_title(s));
    if (name == "capitalize") return keep_safe(utf8_capitalize(s));
    if (name == "count") {
      std::string sub = to_text(string_arg(args, 0, "sub", "count"));
      // Python finds the empty string before each character and at the end, so "abc" gives 4. The
      // early return also protects the loop below, which would not advance on an empty search
      // text.
      if (sub.empty()) return Value(Json(utf8_length(s) + 1));
      std::int64_t n = 0;
      // The search resumes after the whole match, so matches do not overlap: "aa" occurs twice in
      // "aaaa".
      for (std::size_t p = s.find(sub); p != std::string::npos; p = s.find(sub, p + sub.size())) ++n;
      return Value(Json(n));
    }
    if (name == "find") {
      std::string sub = to_text(string_arg(args, 0, "sub", "find"));
      std::size_t p = s.find(sub);
      if (p == std::string::npos) return Value(Json(-1));
      // The search works on bytes but the answer counts characters: in "éa" the "a" is at byte 2
      // and the result is 1.
      return Value(Json(utf8_length(std::string_view(s).substr(0, p))));
    }
    if (name == "isdigit" || name == "isalpha" || name == "isalnum" || name == "isspace") {
      bool r = !s.empty();
      for (char c : s) {
        // The character functions of the C library have undefined behaviour for negative values,
        // which a plain char can hold for bytes of 128 and above, hence the cast.
        auto u = static_cast<unsigned char>(c);
        r = r && (name == "isdigit"   ? std::isdigit(u)
                  : name == "isalpha" ? std::isalpha(u)
                  : name == "isalnum" ? std::isalnum(u)
                                      : std::isspace(u));
      }
      return Value(Json(r));
    }
    return std::nullopt;
  }
  if (j.is_array()) {
    if (name == "index") {
      if (args.positional.empty()) throw EvalError("index() takes one argument");
      for (std::size_t i = 0; i < j.size(); ++i)
        if (json_equal(j[i], args.positional[0].json())) return Value(Json(i));
      throw EvalError("value is not in list");
    }
    if (name == "count") {
      if (args.positional.empty()) throw EvalError("count() takes one argument");
      std::int64_t n = 0;
      for (const auto& e : j) n += json_equal(e, args.positional[0].json()) ? 1 : 0;
      return Value(Json(n));
    }
  }
  return std::nullopt;
}

std::string short_name(const std::string& n) { return n.size() > 40 ? n.substr(0, 40) + "..." : n; }

// Finds a printable name for an expression in error messages. undefined_operand compares the
// result with the fallback word "value", so the two have to change together.
std::string callee_name(const Expr* e) {
  if (auto* n = dynamic_cast<const NameExpr*>(e)) return short_name(n->name);
  if (auto* a = dynamic_cast<const AttrExpr*>(e)) return short_name(a->name);
  return "value";
}

// Calls an engine object that allows it. In the other cases the message tells a missing name apart
// from a value of the wrong type; `name` serves these messages only.
Value call_value(Ctx& ctx, const Value& f, const CallArgs& args, int line, const std::string& name) {
  if (f.object() && f.object()->callable()) return f.object()->call(ctx, args, line);
  if (f.is_undefined()) fail(ctx, line, "'" + name + "' is undefined");
  fail(ctx, line, "'" + name + "' is not callable (" + type_name(f) + ")");
}

// Python's slice bounds: [0, n] for a forward step, [-1, n-1] for a backward one.
std::int64_t clamp_index(std::int64_t i, std::int64_t n, std::int64_t step) {
  // A negative index counts from the end: with n = 5, -2 becomes 3 and -9 becomes -4, which the
  // clamp then brings to 0 for a forward step or -1 for a backward one.
  if (i < 0) i += n;
  if (step > 0) return std::clamp<std::int64_t>(i, 0, n);
  return std::clamp<std::int64_t>(i, -1, n - 1);
}

// Lists the positions a slice selects, each within 0 to n - 1, so callers can index without
// another check. For n = 5, [-3:] runs from 2 to 5 and gives 2, 3, 4, while [::-1] runs from 4 to
// -1 and gives 4, 3, 2, 1, 0.
std::vector<std::int64_t> slice_indices(std::int64_t n, std::optional<std::int64_t> start,
                                        std::optional<std::int64_t> stop, std::int64_t step) {
  if (step == 0) throw EvalError("slice step cannot be zero");
  std::int64_t b, e;
  if (step > 0) {
    b = start ? clamp_index(*start, n, step) : 0;
    e = stop ? clamp_index(*stop, n, step) : n;
  } else {
    b = start ? clamp_index(*start, n, step) : n - 1;
    e = stop ? clamp_index(*stop, n, step) : -1;
  }
  std::vector<std::int64_t> out;
  for (std::int64_t i = b; step > 0 ? i < e : i > e;) {
    out.push_back(i);
    if (__builtin_add_overflow(i, step, &i)) break;  // a huge step: nothing further lies in the slice
  }
  return out;
}

}  // namespace

// ---- objects: defaults -----------------------------------------------------------------------------

Value Object::call(Ctx&, const CallArgs&, int) const {
  throw EvalError("'" + kind() + "' object is not callable");
}
Value Object::attr(Ctx&, const std::string&) const { return Value(); }

// Wraps an error of a registered function with the function's name and the line of the call. A
// TemplateError passes unchanged, as it already names its place.
Value GlobalObject::call(Ctx& ctx, const CallArgs& args, int line) const {
  try {
    return fn(args);
  } catch (const TemplateError&) {
    throw;
  } catch (const std::exception& e) {
    fail(ctx, line, "in " + name + "(): " + e.what());
  }
}

// A missing attribute is no error: unknown keys and values without attributes give an undefined
// value, so `a.b.c` can be tested even if `a.b` does not exist. Engine objects answer for
// themselves.
Value get_attr(Ctx& ctx, const Value& obj, const std::string& name) {
  if (obj.object()) return obj.object()->attr(ctx, name);
  const Json& j = obj.json();
  if (j.is_object()) {
    auto it = j.find(name);
    if (it != j.end()) return obj.child(*it);
  }
  return Value();
}

// Follows a dotted path through plain JSON without a render context. A part made of digits indexes
// a list, so "users.0.name" takes the name of the first user. An empty path returns the value
// itself, and a step that leads nowhere gives an undefined value.
Value get_path(const Value& obj, std::string_view path) {
  Value cur = obj;
  while (!path.empty()) {
    std::size_t dot = path.find('.');
    std::string_view part = path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    const Json& j = cur.json();
    // Engine objects need a Ctx to look up attributes, which this function does not have, so the
    // walk stops at them.
    if (cur.is_undefined() || cur.object()) return Value();
    if (j.is_object()) {
      auto it = j.find(std::string(part));
      if (it == j.end()) return Value();
      cur = cur.child(*it);
    } else if (j.is_array() && !part.empty() &&
               part.find_first_not_of("0123456789") == std::string_view::npos) {
      std::size_t i = std::stoul(std::string(part));
      if (i >= j.size()) return Value();
      cur = cur.child(j[i]);
    } else {
      return Value();
    }
  }
  return cur;
}

// ---- expressions -------------------------------------------------------------------------------------

Value NameExpr::eval(Ctx& ctx) const { return lookup(ctx, name); }

Value AttrExpr::eval(Ctx& ctx) const { return get_attr(ctx, obj->eval(ctx), name); }

Value IndexExpr::eval(Ctx& ctx) const {
  Value o = obj->eval(ctx);
  Value i = index->eval(ctx);
  const Json& ij = i.json();
  if (o.object()) return ij.is_string() ? o.object()->attr(ctx, ij.get<std::string>()) : Value();
  const Json& j = o.json();
  if (j.is_object()) {
    if (i.is_undefined()) return Value();
    // Dict keys are strings, so another index type is converted to text first: d[1] finds the key
    // "1". An undefined index has been turned away above and cannot match a key by its text.
    auto it = j.find(ij.is_string() ? ij.get_ref<const std::string&>() : to_text(i));
    return it == j.end() ? Value() : o.child(*it);
  }
  // Booleans are turned away explicitly, so xs[true] does not act as xs[1].
  if (!is_int(ij) || ij.is_boolean()) return Value();
  std::int64_t k = as_int(ij);
  if (j.is_array()) {
    auto n = static_cast<std::int64_t>(j.size());
    // With n = 3, -1 becomes 2, while -4 becomes -1 and is out of range. An index outside the list
    // gives an undefined value instead of an error.
    if (k < 0) k += n;
    if (k < 0 || k >= n) return Value();
    return o.child(j[static_cast<std::size_t>(k)]);
  }
  if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    // The offsets hold the start of each character plus the end of the text, hence size() - 1
    // characters and a valid entry at k + 1. For "aéb" they are 0, 1, 3, 4, so index 1 takes bytes
    // 1 to 3.
    auto offs = utf8_offsets(s);
    auto n = static_cast<std::int64_t>(offs.size() - 1);
    if (k < 0) k += n;
    if (k < 0 || k >= n) return Value();
    auto b = offs[static_cast<std::size_t>(k)], e = offs[static_cast<std::size_t>(k) + 1];
    return Value(Json(s.substr(b, e - b)));
  }
  return Value();
}

Value SliceExpr::eval(Ctx& ctx) const {
  Value o = obj->eval(ctx);
  auto opt = [&](const ExprPtr& e) -> std::optional<std::int64_t> {
    if (!e) return std::nullopt;
    Value v = e->eval(ctx);
    // An undefined or null bound counts as left out, so xs[none:2] equals xs[:2].
    if (v.is_undefined() || v.json().is_null()) return std::nullopt;
    if (!is_int(v.json())) fail(ctx, line, "slice indices must be integers");
    return as_int(v.json());
  };
  auto b = opt(start), e = opt(stop), s = opt(step);
  std::int64_t st = s ? *s : 1;
  // Checked here as well as in slice_indices so that the error carries this expression's line.
  if (st == 0) fail(ctx, line, "slice step cannot be zero");
  const Json& j = o.json();
  if (j.is_array()) {
    Json out = Json::array();
    for (auto k : slice_indices(static_cast<std::int64_t>(j.size()), b, e, st))
      out.push_back(j[static_cast<std::size_t>(k)]);
    return Value(std::move(out));
  }
  if (j.is_string()) {
    const auto& str = j.get_ref<const std::string&>();
    auto offs = utf8_offsets(str);
    std::string out;
    // Strings are sliced by character and not by byte, so a multi-byte character is kept whole
    // even when the step is negative.
    for (auto k : slice_indices(static_cast<std::int64_t>(offs.size() - 1), b, e, st)) {
      auto x = static_cast<std::size_t>(k);
      out.append(str, offs[x], offs[x + 1] - offs[x]);
    }
    return Value(Json(std::move(out)));
  }
  return Value();
}

Value CallExpr::eval(Ctx& ctx) const {
  // For `x.name(...)` the built-in methods of x are tried before its attributes, so a dict that
  // has a key "items" can still be called with d.items(). The arguments are evaluated once and
  // used for whichever of the two applies.
  if (method) {
    Value obj = method->obj->eval(ctx);
    CallArgs a = eval_args(ctx, args);
    try {
      if (obj.object()) {
        if (auto r = obj.object()->method(ctx, method->name, a, line)) return *r;
      } else if (!obj.is_undefined()) {
        if (auto r = json_method(obj, method->name, a)) return *r;
      }
    } catch (const EvalError& e) {
      fail(ctx, line, e.what());
    }
    // Reached if there is no such method. A macro of an imported module is called this way: the
    // module returns it as an attribute and call_value runs it.
    Value f = get_attr(ctx, obj, method->name);
    return call_value(ctx, f, a, line, short_name(method->name));
  }
  Value f = callee->eval(ctx);
  CallArgs a = eval_args(ctx, args);
  try {
    return call_value(ctx, f, a, line, callee_name(callee.get()));
  } catch (const EvalError& e) {
    fail(ctx, line, e.what());
  }
}

// Separate from eval because SetBlockNode and FilterBlockNode pass in text that does not come from
// an input expression. The filter is looked up at render time, so an unknown name fails only when
// the expression is reached.
Value FilterExpr::apply(Ctx& ctx, const Value& in) const {
  CallArgs a = eval_args(ctx, args);
  auto it = ctx.root->filters->find(name);
  if (it == ctx.root->filters->end()) fail(ctx, line, "no filter named '" + name.substr(0, 40) + "'");
  try {
    return it->second(in, a);
  } catch (const TemplateError&) {
    throw;
  } catch (const std::exception& e) {
    fail(ctx, line, "filter '" + name.substr(0, 40) + "': " + e.what());
  }
}

Value FilterExpr::eval(Ctx& ctx) const { return apply(ctx, input->eval(ctx)); }

namespace {

const Value& true_value() {
  // Static like the Value that borrows it, so the Json lives as long as the Value may be used.
  static const Json j(true);
  static const Value v = Value::borrowed(j);
  return v;
}
const Value& false_value() {
  static const Json j(false);
  static const Value v = Value::borrowed(j);
  return v;
}
Value boolean(bool b) { return b ? true_value() : false_value(); }

[[noreturn]] void undefined_operand(const Ctx& ctx, int line, const Expr& e, const char* op) {
  std::string what = callee_name(&e);
  if (what == "value") fail(ctx, line, std::string("undefined value used with '") + op + "'");
  fail(ctx, line, "'" + what + "' is undefined (used with '" + op + "')");
}

Value arith(const Ctx& ctx, int line, BinOp op, const Value& a, const Value& b) {
  const Json& x = a.json();
  const Json& y = b.json();
  // Indexed by the enum value, so the order must match BinOp. BinaryExpr::eval has a table with
  // the same rule.
  static const char* names[] = {"+", "-", "*", "/", "//", "%", "**", "~"};
  const char* opname = names[static_cast<int>(op)];
  auto unsupported = [&]() {
    fail(ctx, line,
         std::string("unsupported operand type(s) for ") + opname + ": '" + type_name(a) + "' and '" +
             type_name(b) + "'");
  };
  if (a.object() || b.object()) unsupported();
  if (is_num(x) && is_num(y)) {
    bool ints = is_int(x) && is_int(y);
    switch (op) {
      case BinOp::Add:
      case BinOp::Sub:
      case BinOp::Mul: {
        // Whole numbers are computed exactly. If the result does not fit in 64 bits, the code
        // falls through and repeats the operation in floating point: 9223372036854775807 + 1
        // becomes about 9.22e18 instead of wrapping to a negative number.
        if (ints) {
          std::int64_t r;
          std::int64_t p = as_int(x), q = as_int(y);
          bool overflow = op == BinOp::Add   ? __builtin_add_overflow(p, q, &r)
                          : op == BinOp::Sub ? __builtin_sub_overflow(p, q, &r)
                                             : __builtin_mul_overflow(p, q, &r);
          if (!overflow) return Value(Json(r));
        }
        double p = as_double(x), q = as_double(y);
        return Value(Json(op == BinOp::Add ? p + q : op == BinOp::Sub ? p - q : p * q));
      }
      case BinOp::Div: {
        double q = as_double(y);
        if (q == 0) fail(ctx, line, "division by zero");
        // `/` gives a float even for two integers, so 6 / 3 is 2.0. `//` is the one that keeps
        // integers.
        return Value(Json(as_double(x) / q));
      }
      case BinOp::FloorDiv:
      case BinOp::Mod: {
        if (ints) {
          std::int64_t p = as_int(x), q = as_int(y);
          if (q == 0)
            fail(ctx, line, op == BinOp::Mod ? "integer modulo by zero" : "integer division by zero");
          // The smallest integer divided by -1 has no 64-bit quotient: the processor traps on it.
          if (q == -1) {
            if (op == BinOp::Mod) return Value(Json(0));
            if (p == std::numeric_limits<std::int64_t>::min()) fail(ctx, line, "integer overflow in '//'");
            return Value(Json(-p));
          }
          // C++ rounds the quotient towards zero, Python rounds down. For -7 and 2, C++ gives d =
          // -3 and m = -1; the signs of m and q differ, so d becomes -4 and m becomes 1, and 2 *
          // -4 + 1 is -7 again.
          std::int64_t d = p / q, m = p % q;
          if (m != 0 && ((m < 0) != (q < 0))) {
            --d;
            m += q;
          }
          return Value(Json(op == BinOp::FloorDiv ? d : m));
        }
        double p = as_double(x), q = as_double(y);
        if (q == 0) fail(ctx, line, "float division by zero");
        if (op == BinOp::FloorDiv) return Value(Json(std::floor(p / q)));
        double m = std::fmod(p, q);
        // The same sign rule for floats: fmod(-7.5, 2) is -1.5, and adding 2 gives 0.5.
        if (m != 0 && ((m < 0) != (q < 0))) m += q;
        return Value(Json(m));
      }
      case BinOp::Pow: {
        // A negative exponent has no integer result in general, so it goes to std::pow: 2 ** -1 is
        // 0.5.
        if (ints && as_int(y) >= 0) {
          // Square and multiply: exact while it fits in 64 bits, a float after that.
          std::int64_t base = as_int(x), e = as_int(y), r = 1;
          bool overflow = false;
          while (e > 0 && !overflow) {
            if (e & 1) overflow = __builtin_mul_overflow(r, base, &r);
            e >>= 1;
            // The base is squared only if another bit of the exponent remains. For 2 ** 62 the
            // last factor is 2 ** 32, whose square no longer fits, and computing it would turn an
            // exact result into a float.
            if (e > 0 && !overflow) overflow = __builtin_mul_overflow(base, base, &base);
          }
          if (!overflow) return Value(Json(r));
        }
        return Value(Json(std::pow(as_double(x), as_double(y))));
      }
      default:
        break;
    }
  }
  if (op == BinOp::Add && x.is_string() && y.is_string()) {
    // As soon as one side is safe, the result is safe, so the other side has to be escaped now.
    // Safe "<b>" + plain "a<b" gives "<b>a&lt;b". Two plain strings stay plain.
    if (a.is_safe() || b.is_safe()) {
      std::string out = a.is_safe() ? x.get<std::string>() : escape_html(x.get_ref<const std::string&>());
      out += b.is_safe() ? y.get<std::string>() : escape_html(y.get_ref<const std::string&>());
      return Value::safe(std::move(out));
    }
    return Value(Json(x.get_ref<const std::string&>() + y.get_ref<const std::string&>()));
  }
  if (op == BinOp::Add && x.is_array() && y.is_array()) {
    Json out = x;
    for (const auto& e : y) out.push_back(e);
    return Value(std::move(out));
  }
  if (op == BinOp::Mul && ((x.is_string() || x.is_array()) && is_int(y))) {
    std::int64_t n = as_int(y);
    auto len = static_cast<std::int64_t>(x.is_string() ? x.get_ref<const std::string&>().size() : x.size());
    // Returning early for an empty operand also keeps the division in the next check from dividing
    // by zero.
    if (n <= 0 || len == 0) return Value(x.is_string() ? Json("") : Json::array());
    // Limits the result to 10000000 bytes or elements. The division avoids computing n * len,
    // which could overflow: for a length of 4, n may be at most 2500000.
    if (n > 10000000 / len) fail(ctx, line, "repetition too large");
    if (x.is_string()) {
      std::string out;
      for (std::int64_t i = 0; i < n; ++i) out += x.get_ref<const std::string&>();
      return Value(Json(std::move(out)));
    }
    Json out = Json::array();
    for (std::int64_t i = 0; i < n; ++i)
      for (const auto& e : x) out.push_back(e);
    return Value(std::move(out));
  }
  if (op == BinOp::Mod && x.is_string()) {
    // printf-style formatting: a list on the right supplies one argument per element, and another
    // value is the single argument. So "%s-%s" % [1, 2] fills both places.
    std::vector<Value> args;
    if (y.is_array())
      for (const auto& e : y) args.push_back(b.child(e));
    else
      args.push_back(b);
    try {
      return Value(Json(printf_format(x.get_ref<const std::string&>(), args)));
    } catch (const EvalError& e) {
      fail(ctx, line, e.what());
    }
  }
  unsupported();
  return Value();
}

// Implements `in`: substring for strings, equal element for lists, key for dicts. An undefined
// container holds nothing, whereas a null or a number is an error.
bool contains(const Ctx& ctx, int line, const Value& item, const Value& container) {
  if (container.is_undefined()) return false;
  const Json& c = container.json();
  if (c.is_string()) {
    if (!item.json().is_string() || item.object())
      fail(ctx, line, "'in <string>' requires string as left operand, not " + type_name(item));
    return c.get_ref<const std::string&>().find(item.json().get_ref<const std::string&>()) !=
           std::string::npos;
  }
  if (c.is_array()) {
    // An undefined item is not found even in a list that contains null, although its JSON might
    // compare equal to it.
    for (const auto& e : c)
      if (json_equal(e, item.json()) && !item.is_undefined()) return true;
    return false;
  }
  if (c.is_object()) {
    if (!item.json().is_string()) return false;
    return c.contains(item.json().get_ref<const std::string&>());
  }
  if (container.object()) return false;
  fail(ctx, line, "argument of type '" + type_name(container) + "' is not iterable");
}

}  // namespace

Value TestExpr::eval(Ctx& ctx) const {
  Value in = input->eval(ctx);
  CallArgs a = eval_args(ctx, args);
  const TestFn* t = find_test(name);
  if (!t) fail(ctx, line, "no test named '" + name.substr(0, 40) + "'");
  try {
    // Comparing with `negated` flips the result for `is not`: a test that yields true gives false
    // when negated is true.
    return boolean((*t)(in, a) != negated);
  } catch (const std::exception& e) {
    fail(ctx, line, "test '" + name.substr(0, 40) + "': " + e.what());
  }
}

Value UnaryExpr::eval(Ctx& ctx) const {
  Value v = x->eval(ctx);
  const Json& j = v.json();
  if (v.is_undefined()) undefined_operand(ctx, line, *x, op == '-' ? "unary -" : "unary +");
  if (!is_num(j) || v.object())
    fail(ctx, line, std::string("bad operand type for unary ") + op + ": '" + type_name(v) + "'");
  if (op == '+') return is_int(j) ? Value(Json(as_int(j))) : v;
  if (is_int(j)) {
    std::int64_t n = as_int(j);
    // The smallest 64-bit integer has no positive counterpart, and negating it would be undefined
    // behaviour in C++.
    if (n == std::numeric_limits<std::int64_t>::min()) fail(ctx, line, "integer overflow in unary -");
    return Value(Json(-n));
  }
  return Value(Json(-as_double(j)));
}

Value NotExpr::eval(Ctx& ctx) const { return boolean(!truthy(x->eval(ctx))); }

Value BinaryExpr::eval(Ctx& ctx) const {
  // Both operands are evaluated, left first, before the operator is looked at. Short-circuit logic
  // is kept apart in LogicExpr.
  Value a = l->eval(ctx);
  Value b = r->eval(ctx);
  // `~` joins the text of its operands whatever their types, and is handled before the checks
  // below, so an undefined operand is no error here. The escaping follows the same rule as string
  // addition in arith.
  if (op == BinOp::Concat) {
    std::string s = to_text(a);
    if (a.is_safe() || b.is_safe()) {
      std::string out = a.is_safe() ? s : escape_html(s);
      std::string t = to_text(b);
      out += b.is_safe() ? t : escape_html(t);
      return Value::safe(std::move(out));
    }
    s += to_text(b);
    return Value(Json(std::move(s)));
  }
  static const char* names[] = {"+", "-", "*", "/", "//", "%", "**", "~"};
  if (a.is_undefined()) undefined_operand(ctx, line, *l, names[static_cast<int>(op)]);
  if (b.is_undefined()) undefined_operand(ctx, line, *r, names[static_cast<int>(op)]);
  return arith(ctx, line, op, a, b);
}

Value LogicExpr::eval(Ctx& ctx) const {
  Value a = l->eval(ctx);
  // Returns the deciding operand itself and not a boolean, so `name or "guest"` yields the name if
  // it is truthy. The right side is not evaluated when the left one settles the result.
  if (is_and ? !truthy(a) : truthy(a)) return a;
  return r->eval(ctx);
}

// Handles chains such as 1 < x < 5. Each operand is evaluated at most once, as the right side of
// one comparison becomes the left side of the next, and the first false comparison ends the chain
// without evaluating the rest.
Value CompareExpr::eval(Ctx& ctx) const {
  Value left = first->eval(ctx);
  for (const auto& [op, e] : rest) {
    Value right = e->eval(ctx);
    bool r;
    switch (op) {
      case CmpOp::Eq:
        r = values_equal(left, right);
        break;
      case CmpOp::Ne:
        r = !values_equal(left, right);
        break;
      case CmpOp::In:
        r = contains(ctx, line, left, right);
        break;
      case CmpOp::NotIn:
        r = !contains(ctx, line, left, right);
        break;
      default: {
        // Eq and Ne are handled above; their entries are there so that the enum value can index
        // the table.
        static const char* names[] = {"==", "!=", "<", "<=", ">", ">="};
        const char* opname = names[static_cast<int>(op)];
        if (left.is_undefined() || right.is_undefined())
          undefined_operand(ctx, line, left.is_undefined() ? *first : *e, opname);
        int c;
        try {
          if (left.object() || right.object())
            throw EvalError("cannot order " + type_name(left) + " and " + type_name(right));
          c = json_compare(left.json(), right.json());
        } catch (const EvalError&) {
          fail(ctx, line,
               std::string("'") + opname + "' not supported between instances of '" + type_name(left) +
                   "' and '" + type_name(right) + "'");
        }
        r = op == CmpOp::Lt ? c < 0 : op == CmpOp::Le ? c <= 0 : op == CmpOp::Gt ? c > 0 : c >= 0;
      }
    }
    if (!r) return false_value();
    left = std::move(right);
  }
  return true_value();
}

Value CondExpr::eval(Ctx& ctx) const {
  if (truthy(cond->eval(ctx))) return then->eval(ctx);
  // Only the chosen side is evaluated. Without an else part, a false condition gives an undefined
  // value.
  return otherwise ? otherwise->eval(ctx) : Value();
}

Value ListExpr::eval(Ctx& ctx) const {
  Json out = Json::array();
  // Elements are stored as plain JSON, so a safe mark or an engine object does not survive inside
  // a list. The same holds for the values of a dict below.
  for (const auto& e : items) out.push_back(e->eval(ctx).json());
  return Value(std::move(out));
}

Value DictExpr::eval(Ctx& ctx) const {
  Json out = Json::object();
  // Keys are turned into text, so {1: "a"} has the key "1". With equal keys the later entry
  // replaces the earlier one.
  for (const auto& [k, v] : items) out[to_text(k->eval(ctx))] = v->eval(ctx).json();
  return Value(std::move(out));
}

// ---- statements --------------------------------------------------------------------------------------

void TextNode::render(Ctx& ctx) const { *ctx.out += text; }

void OutputNode::render(Ctx& ctx) const { append_output(*ctx.out, expr->eval(ctx)); }

void IfNode::render(Ctx& ctx) const {
  // Conditions are evaluated in order up to the first true one. No frame is pushed, so a `set`
  // inside an `if` stays visible after it.
  for (const auto& [cond, body] : branches)
    if (truthy(cond->eval(ctx))) {
      render_body(ctx, body);
      return;
    }
  render_body(ctx, otherwise);
}

// Collects the items, filters them if there is a condition, then renders the body once per item,
// or the else part if nothing is left. The full list is built first because `loop` needs the
// length and the neighbours.
void ForNode::render(Ctx& ctx) const {
  std::vector<Value> items;
  std::vector<Value> seconds;  // values of `for k, v in d.items()` without building pairs
  bool pairs = false;
  const CallExpr* call = dynamic_cast<const CallExpr*>(iter.get());
  // Declared out here so that the sequence lives as long as the items taken from it.
  Value seq;
  if (targets.size() == 2 && call && call->method && call->method->name == "items" &&
      call->args.positional.empty() && call->args.named.empty()) {
    Value obj = call->method->obj->eval(ctx);
    if (!obj.object() && obj.json().is_object()) {
      pairs = true;
      const Json& j = obj.json();
      items.reserve(j.size());
      seconds.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) {
        items.emplace_back(Json(it.key()));
        seconds.push_back(obj.child(it.value()));
      }
    } else if (obj.is_undefined() || obj.json().is_null()) {
      // The general path would fail on calling items() on such a value. Marking it as pairs skips
      // that path and leaves the list empty, so the else part is rendered.
      pairs = true;  // nothing to loop over
    }
  }
  if (!pairs) {
    seq = iter->eval(ctx);
    const Json& j = seq.json();
    // An undefined or null sequence leaves the list empty and leads to the else part. Numbers,
    // booleans and engine objects are errors.
    if (seq.is_undefined() || seq.object() == nullptr) {
      if (j.is_array()) {
        items.reserve(j.size());
        for (const auto& e : j) items.push_back(seq.child(e));
      } else if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it) items.emplace_back(Json(it.key()));
      } else if (j.is_string()) {
        const auto& s = j.get_ref<const std::string&>();
        auto offs = utf8_offsets(s);
        for (std::size_t k = 0; k + 1 < offs.size(); ++k)
          items.emplace_back(Json(s.substr(offs[k], offs[k + 1] - offs[k])));
      } else if (!seq.is_undefined() && !j.is_null()) {
        fail(ctx, line, "'" + type_name(seq) + "' object is not iterable");
      }
    } else {
      fail(ctx, line, "'" + type_name(seq) + "' object is not iterable");
    }
  }

  // One frame serves the whole loop. `pop` is declared after it and is therefore destroyed first,
  // so the frame leaves the stack before it dies, also on an early return or an exception.
  Frame frame;
  ctx.frames.push_back(&frame);
  struct Pop {
    Ctx& c;
    ~Pop() { c.frames.pop_back(); }
  } pop{ctx};

  auto bind = [&](std::size_t i) {
    // Clearing the frame drops what the previous round set, so a `set` in the body does not reach
    // the next round. A namespace is the way to carry a value over.
    frame.vars.clear();
    if (targets.size() == 1) {
      frame.set(targets[0], items[i]);
      return;
    }
    if (pairs) {
      frame.set(targets[0], items[i]);
      frame.set(targets[1], seconds[i]);
      for (std::size_t t = 2; t < targets.size(); ++t) frame.set(targets[t], Value());
      return;
    }
    const Value& item = items[i];
    const Json& j = item.json();
    if (j.is_array()) {
      // The counts must match exactly: [1, 2] cannot be unpacked into three names or into one of a
      // longer list.
      if (j.size() != targets.size())
        fail(ctx, line,
             "cannot unpack " + std::to_string(j.size()) + " values into " + std::to_string(targets.size()));
      for (std::size_t t = 0; t < targets.size(); ++t) frame.set(targets[t], item.child(j[t]));
    } else if (j.is_object() && targets.size() == 2 && j.contains("grouper") && j.contains("list")) {
      frame.set(targets[0], item.child(j["grouper"]));
      frame.set(targets[1], item.child(j["list"]));
    } else {
      fail(ctx, line,
           "cannot unpack a " + type_name(item) + " into " + std::to_string(targets.size()) + " names");
    }
  };

  if (cond) {  // `for x in xs if c`: the loop sees only the items that pass
    std::vector<Value> kept, kept2;
    for (std::size_t i = 0; i < items.size(); ++i) {
      // The condition may use the loop's targets, so they are bound before each test. `loop` is
      // not set in this frame yet.
      bind(i);
      if (truthy(cond->eval(ctx))) {
        kept.push_back(items[i]);
        if (pairs) kept2.push_back(seconds[i]);
      }
    }
    // Replacing the lists here makes loop.length, loop.last and the neighbours refer to the kept
    // items: if two of five pass, loop.length is 2.
    items.swap(kept);
    seconds.swap(kept2);
  }

  if (items.empty()) {
    // The filter pass leaves the targets of the last rejected item in the frame; the else part
    // must not see them.
    frame.vars.clear();
    render_body(ctx, otherwise);
    return;
  }
  auto loop = std::make_shared<LoopObject>();
  // Taken after the filtering, and the vector is not changed from here on, so the pointer stays
  // valid for the whole loop.
  loop->items = &items;
  Value loop_value = Value::from_object(loop);
  for (std::size_t i = 0; i < items.size(); ++i) {
    bind(i);
    loop->index0 = i;
    // bind has emptied the frame, so `loop` has to be set again in each round.
    frame.set("loop", loop_value);
    render_body(ctx, body);
  }
}

void SetNode::render(Ctx& ctx) const {
  Value v = value->eval(ctx);
  // `set ns.attr = value` changes the shared namespace object in place, wherever it was created.
  // The value is stored as JSON.
  if (!attr.empty()) {
    Value ns = lookup(ctx, targets[0]);
    auto* obj = dynamic_cast<const NamespaceObject*>(ns.object());
    if (!obj) fail(ctx, line, "cannot assign attribute on non-namespace object '" + targets[0] + "'");
    obj->data[attr] = v.json();
    return;
  }
  // Writes go to the innermost frame, so a `set` hides a variable of the same name further out and
  // does not change it. Contexts always have a frame here: render_template and the nested scopes
  // push one before rendering a body.
  Frame* f = ctx.frames.back();
  if (targets.size() == 1) {
    f->set(targets[0], std::move(v));
    return;
  }
  const Json& j = v.json();
  if (!j.is_array() || j.size() != targets.size())
    fail(ctx, line, "cannot unpack into " + std::to_string(targets.size()) + " names");
  for (std::size_t i = 0; i < targets.size(); ++i) f->set(targets[i], v.child(j[i]));
}

void SetBlockNode::render(Ctx& ctx) const {
  // The captured text has been through output once, so it is marked safe before the filters run.
  // They apply in the order written, each on the result of the one before.
  Value v = Value::safe(render_to_string(ctx, body));
  for (const auto& f : filters) v = f->apply(ctx, v);
  ctx.frames.back()->set(target, std::move(v));
}

void FilterBlockNode::render(Ctx& ctx) const {
  Value v = Value::safe(render_to_string(ctx, body));
  for (const auto& f : filters) v = f->apply(ctx, v);
  append_output(*ctx.out, v);
}

void IncludeNode::render(Ctx& ctx) const {
  auto t = load_or_fail(ctx, line, name->eval(ctx), ignore_missing);
  // Null is possible only for `ignore missing`, and then the statement writes nothing.
  if (!t) return;
  DepthGuard guard(ctx, line);
  Frame f;
  // The copy shares the output pointer, so the included text goes straight to the current output,
  // while its own frame keeps its sets from leaking into the including template.
  Ctx sub = ctx;
  // Without context the template sees neither the caller's variables nor the render context, but
  // lookup still finds globals and built-ins.
  if (!with_context) {
    sub.frames.clear();
    sub.sees_context = false;
  }
  sub.frames.push_back(&f);
  // Keeps super() in the included template from reaching the block that surrounds the include.
  sub.block_chain = nullptr;
  render_document(sub, t.get());
}

void ExtendsNode::render(Ctx& ctx) const {
  // render_document clears `parent` for each level, so this catches a second `extends` within one
  // template and leaves chains of templates alone.
  if (ctx.doc->parent) fail(ctx, line, "extended multiple times");
  auto t = load_or_fail(ctx, line, name->eval(ctx), false);
  ctx.doc->parent = t.get();
  ctx.doc->extending = true;
  // What the child writes after this point is thrown away. Text written before `extends` has
  // already gone to the real output. render_document starts the parent once the child's body has
  // finished.
  ctx.out = &ctx.doc->discard;
}

void BlockNode::render(Ctx& ctx) const {
  if (ctx.doc->extending) return;  // the parent template places this block
  auto it = ctx.doc->blocks.find(name);
  if (it == ctx.doc->blocks.end() || it->second.empty()) return;
  // The most derived version is rendered, which need not be the body of this node: the node only
  // marks the place.
  render_block(ctx, it->second, 0);
}

void MacroNode::render(Ctx& ctx) const {
  auto m = std::make_shared<MacroObject>();
  m->node = this;
  m->tmpl = ctx.tmpl;
  // Copies the pointers to the frames and not their contents, so the macro sees names set later in
  // them, itself included, which is what allows recursion.
  m->closure = ctx.frames;
  m->sees_context = ctx.sees_context;
  ctx.frames.back()->set(name, Value::from_object(std::move(m)));
}

void CallBlockNode::render(Ctx& ctx) const {
  // The callee is resolved here rather than through call->eval, because the macro must be run by
  // invoke to receive the extra `caller` value.
  Value f = call->method ? get_attr(ctx, call->method->obj->eval(ctx), call->method->name)
                         : call->callee->eval(ctx);
  auto* macro = dynamic_cast<const MacroObject*>(f.object());
  if (!macro) fail(ctx, line, "'" + callee_name(call->callee.get()) + "' is not a macro");
  CallArgs a = eval_args(ctx, call->args);
  auto caller = std::make_shared<CallerObject>();
  caller->node = this;
  // Copies the current scope so that caller() can render this block's body later with the
  // variables visible here. The output is cleared because each call supplies its own buffer.
  caller->site = ctx;
  caller->site.out = nullptr;
  Value cv = Value::from_object(std::move(caller));
  append_output(*ctx.out, macro->invoke(ctx, a, line, &cv));
}

void ImportNode::render(Ctx& ctx) const {
  auto t = load_or_fail(ctx, line, name->eval(ctx), false);
  DepthGuard guard(ctx, line);
  // The module's frame belongs to Root, since its macros and the ModuleObject keep pointers to it
  // after this statement ends. Nested imports add further frames while `mf` is in use, so the
  // container must not move its elements.
  Frame& mf = ctx.root->module_frames.emplace_back();
  Ctx sub = ctx;
  if (!with_context) {
    sub.frames.clear();
    sub.sees_context = false;
  }
  sub.frames.push_back(&mf);
  sub.block_chain = nullptr;
  // An import is made for the names it defines, so the text the module renders is dropped.
  std::string discard;
  sub.out = &discard;
  render_document(sub, t.get());
  Frame* target = ctx.frames.back();
  if (!alias.empty()) {
    auto m = std::make_shared<ModuleObject>();
    m->frame = &mf;
    m->name = t->name;
    target->set(alias, Value::from_object(std::move(m)));
    return;
  }
  for (const auto& [n, as] : names) {
    // A name imported directly is copied into the current frame, whereas an alias reads the
    // module's frame on each access.
    const Value* v = mf.find(n);
    if (!v) fail(ctx, line, "the template '" + t->name + "' does not export the requested name '" + n + "'");
    target->set(as, *v);
  }
}

void WithNode::render(Ctx& ctx) const {
  Frame f;
  std::vector<Value> values;
  // The values are evaluated before the frame is pushed, so they see the outer scope: in `with
  // a=1, b=a`, b gets the outer `a` and not 1.
  for (const auto& [n, e] : assigns) f.set(n, e->eval(ctx));
  ctx.frames.push_back(&f);
  struct Pop {
    Ctx& c;
    ~Pop() { c.frames.pop_back(); }
  } pop{ctx};
  render_body(ctx, body);
}

// ---- entry point -------------------------------------------------------------------------------------

namespace {
// Lets code that receives no Ctx, such as filters and tests, reach the filter map of the running
// render. Being per thread, it does not clash with renders on other threads.
thread_local const FilterMap* tls_filters = nullptr;
}

const FilterMap* current_filters() { return tls_filters; }
void set_current_filters(const FilterMap* filters) { tls_filters = filters; }

// Sets up the state of one render and runs the document. Root shares ownership of the template,
// filters and globals, but merely points to the loader and the context, which the caller must keep
// alive until the call returns.
std::string render_template(const Loader& loader, std::shared_ptr<const Template> t, const Json& context,
                            std::shared_ptr<const FilterMap> filters,
                            std::shared_ptr<const GlobalMap> globals) {
  Root root;
  root.loader = &loader;
  root.context = &context;
  root.filters = std::move(filters);
  root.globals = std::move(globals);
  root.keep.push_back(t);
  std::string out;
  out.reserve(4096);
  Frame top;
  Ctx ctx{&root, {&top}, t.get(), nullptr, &out, true};
  // A render may be started from within another on the same thread, so the previous map is
  // remembered and put back afterwards.
  const FilterMap* saved = tls_filters;
  tls_filters = root.filters.get();
  // A destructor restores the pointer on errors too. It runs before `root` is destroyed, so the
  // thread's pointer does not outlast the map held there.
  struct Restore {
    const FilterMap* f;
    ~Restore() { tls_filters = f; }
  } restore{saved};
  render_document(ctx, t.get());
  return out;
}

}  // namespace kov::tmpl::detail
