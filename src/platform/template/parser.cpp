// Lexer and recursive-descent parser: template source to syntax tree, once per template.
// Operator precedence follows Jinja's parser so that templates mean what they mean there.
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <unordered_set>

#include "platform/template/detail.h"

namespace kov::tmpl::detail {
namespace {

// Counts live Guard objects, not levels in the source. In "{{ x }}" the body, the expression,
// parse_not, parse_unary and parse_primary hold five, and each pair of parentheses adds four more.
// 48 pairs reach 197 and pass; the 49th would need 201 and is refused.
constexpr int kMaxNesting = 200;

enum class Tok { Text, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, String, Int, Float, Op, Eof };

// Tokens own a copy of their text, so they outlive the source view. Tag delimiters and Eof carry
// empty text; ival is filled for Int and fval for Float.
struct Token {
  Tok type;
  std::string text;
  int line;
  std::int64_t ival = 0;
  double fval = 0;
};

// Error messages quote only short tokens of the source.
std::string shorten(const std::string& msg) { return msg.size() > 200 ? msg.substr(0, 200) + "..." : msg; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// The cast matters because passing a negative char to the <cctype> functions is undefined, and
// bytes above 127 are negative where char is signed.
bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Turns the source into one flat token list, alternating between literal text and the inside of
// tags. Whitespace control, comments and raw sections are settled here, so the parser sees no
// trace of them. It keeps a reference to the name and a view of the source, so both must outlive
// run(), which moves the tokens out and therefore suits one call per object.
class Lexer {
 public:
  Lexer(const std::string& name, std::string_view src) : name_(name), src_(src) {}

  std::vector<Token> run() {
    std::size_t n = src_.size();
    bool strip_next = false;
    // pos_ may equal n when a tag ends the source; that last pass finds no tag, has no text to
    // emit and leaves through the break.
    while (pos_ <= n) {
      std::size_t p = find_tag(pos_);
      std::string_view text = src_.substr(pos_, (p == std::string_view::npos ? n : p) - pos_);
      // Taken before counting, since count_lines moves line_ on to the line of the coming tag. The
      // count covers the untrimmed text, so stripping whitespace doesn't shift later line numbers.
      int text_line = line_;
      count_lines(text);
      // A minus directly after the opener is read as the strip mark, not as a sign: "{{-1}}" lexes
      // as the number 1.
      bool strip_before = p != std::string_view::npos && p + 2 < n && src_[p + 2] == '-';
      if (strip_next) {
        std::size_t k = 0;
        while (k < text.size() && is_space(text[k])) ++k;
        for (std::size_t q = 0; q < k; ++q)
          if (text[q] == '\n') ++text_line;
        text.remove_prefix(k);
      }
      if (strip_before)
        while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
      if (!text.empty()) push(Tok::Text, std::string(text), text_line);
      if (p == std::string_view::npos) break;
      char kind = src_[p + 1];
      // Steps over the two opener characters and the minus if there was one. A plus is skipped
      // below for blocks and comments, but after "{{" it stays in place as a unary operator.
      pos_ = p + 2 + (strip_before ? 1 : 0);
      // `{%+` and `+%}` keep whitespace, which is already the default here (no lstrip/trim_blocks).
      if (!strip_before && pos_ < n && src_[pos_] == '+' && kind != '{') ++pos_;
      if (kind == '#') {
        // Comments don't nest: the first "#}" ends one. The search starts after the opening minus,
        // and an unclosed comment is reported at the line where it began.
        std::size_t end = src_.find("#}", pos_);
        if (end == std::string_view::npos) fail(line_, "unclosed comment");
        // The test end > pos_ keeps the minus of "{#-#}" from counting twice: it strips before the
        // comment but not after it.
        strip_next = end > pos_ && src_[end - 1] == '-';
        count_lines(src_.substr(pos_, end - pos_));
        pos_ = end + 2;
        continue;
      }
      // Must come before the BlockBegin token is pushed, because a raw section yields plain text
      // and no tag tokens. On false, pos_ is unchanged and the tag is lexed as code.
      if (kind == '%' && try_raw(strip_next)) continue;
      push(kind == '{' ? Tok::VarBegin : Tok::BlockBegin, {}, line_);
      strip_next = lex_code(kind == '{' ? '}' : '%');
    }
    // The closing Eof guarantees a non-empty list, which the parser's cur(), peek() and advance()
    // depend on.
    push(Tok::Eof, {}, line_);
    return std::move(toks_);
  }

 private:
  [[noreturn]] void fail(int line, const std::string& msg) { throw TemplateError(name_, line, shorten(msg)); }

  void push(Tok t, std::string text, int line) { toks_.push_back(Token{t, std::move(text), line}); }

  void count_lines(std::string_view s) {
    for (char c : s)
      if (c == '\n') ++line_;
  }

  // Gives the offset of the next "{{", "{%" or "{#", or npos. A brace followed by anything else,
  // or one that ends the source, stays part of the text.
  std::size_t find_tag(std::size_t from) const {
    while (true) {
      std::size_t p = src_.find('{', from);
      if (p == std::string_view::npos || p + 1 >= src_.size()) return std::string_view::npos;
      char c = src_[p + 1];
      if (c == '{' || c == '%' || c == '#') return p;
      from = p + 1;
    }
  }

  // At pos_ just inside "{%" (after an optional '-'): a `raw` tag emits its content as text.
  bool try_raw(bool& strip_next) {
    // Scans with a local index, so returning false leaves pos_ where lex_code expects it.
    std::size_t q = pos_;
    while (q < src_.size() && is_space(src_[q])) ++q;
    // The character after "raw" is checked so that a longer name such as "rawhide" isn't mistaken
    // for this tag.
    if (src_.compare(q, 3, "raw") != 0 || (q + 3 < src_.size() && is_name_char(src_[q + 3]))) return false;
    q += 3;
    while (q < src_.size() && is_space(src_[q])) ++q;
    bool strip_inner_start = false;
    if (q < src_.size() && src_[q] == '-') {
      strip_inner_start = true;
      ++q;
    }
    // Anything else between "raw" and "%}" declines the tag; it is then lexed as ordinary code and
    // parse_statement rejects "raw" as an unknown tag.
    if (src_.compare(q, 2, "%}") != 0) return false;
    std::size_t body = q + 2;
    // Find {% endraw %}.
    std::size_t s = body;
    // Looks at each "{%" in turn and stops at the first that forms a complete endraw tag. Other
    // tags in between are left as text, and since "%}" must follow the word, a name like "endrawx"
    // doesn't match.
    while (true) {
      std::size_t p = src_.find("{%", s);
      if (p == std::string_view::npos) fail(line_, "unexpected end of template, expected 'endraw'");
      std::size_t r = p + 2;
      bool strip_inner_end = r < src_.size() && src_[r] == '-';
      if (strip_inner_end) ++r;
      while (r < src_.size() && is_space(src_[r])) ++r;
      if (src_.compare(r, 6, "endraw") == 0) {
        r += 6;
        while (r < src_.size() && is_space(src_[r])) ++r;
        bool strip_after = r < src_.size() && src_[r] == '-';
        if (strip_after) ++r;
        if (src_.compare(r, 2, "%}") == 0) {
          std::string_view text = src_.substr(body, p - body);
          int text_line = line_;
          // Counts from just inside the opening tag to the end of the endraw tag, so newlines
          // within either tag are included. text_line keeps the opening line, adjusted below for
          // stripped newlines.
          count_lines(src_.substr(pos_, r + 2 - pos_));
          if (strip_inner_start)
            while (!text.empty() && is_space(text.front())) {
              if (text.front() == '\n') ++text_line;
              text.remove_prefix(1);
            }
          if (strip_inner_end)
            while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
          if (!text.empty()) push(Tok::Text, std::string(text), text_line);
          pos_ = r + 2;
          strip_next = strip_after;
          return true;
        }
      }
      s = p + 2;
    }
  }

  // Tokens of a tag's inside; returns whether the tag closed with '-' (strip what follows).
  bool lex_code(char closer) {
    // A stack of the closers still owed. The end of the tag is looked for only while it is empty,
    // so in "{{ {'a': {}} }}" the first two closing braces pop the two dicts and the last pair
    // ends the tag. It follows that no VarEnd or BlockEnd token falls between open brackets.
    std::string open;  // brackets not yet closed
    std::size_t n = src_.size();
    while (true) {
      while (pos_ < n && is_space(src_[pos_])) {
        if (src_[pos_] == '\n') ++line_;
        ++pos_;
      }
      if (pos_ >= n)
        fail(line_, closer == '}' ? "unexpected end of template, expected '}}'"
                                  : "unexpected end of template, expected '%}'");
      char c = src_[pos_];
      if (open.empty()) {
        // Tested before the operators, or the minus of "-}}" would become a subtraction with
        // nothing after it.
        if (c == '-' && pos_ + 2 < n && src_[pos_ + 1] == closer && src_[pos_ + 2] == '}') {
          push(closer == '}' ? Tok::VarEnd : Tok::BlockEnd, {}, line_);
          pos_ += 3;
          return true;
        }
        if (c == '+' && closer == '%' && pos_ + 2 < n && src_[pos_ + 1] == '%' && src_[pos_ + 2] == '}')
          ++pos_;
        // Reads src_[pos_] afresh instead of using c, since a "+" just before "%}" has moved pos_
        // on by one.
        if (src_[pos_] == closer && pos_ + 1 < n && src_[pos_ + 1] == '}') {
          push(closer == '}' ? Tok::VarEnd : Tok::BlockEnd, {}, line_);
          pos_ += 2;
          return false;
        }
      }
      if (is_name_start(c)) {
        std::size_t s = pos_;
        while (pos_ < n && is_name_char(src_[pos_])) ++pos_;
        push(Tok::Name, std::string(src_.substr(s, pos_ - s)), line_);
        continue;
      }
      if (std::isdigit(static_cast<unsigned char>(c))) {
        lex_number();
        continue;
      }
      if (c == '\'' || c == '"') {
        lex_string(c);
        continue;
      }
      // The first match wins, so the two-character operators must stay ahead of their own first
      // characters; otherwise "//" would lex as two divisions and "<=" as "<" then "=".
      static const char* ops[] = {"**", "//", "==", "!=", "<=", ">=", "+", "-", "*", "/", "%", "~", "<",
                                  ">",  "=",  "(",  ")",  "[",  "]",  "{", "}", ",", ".", ":", "|"};
      bool matched = false;
      for (const char* op : ops) {
        std::size_t len = std::char_traits<char>::length(op);
        if (src_.compare(pos_, len, op) == 0) {
          // Pushes the matching closer instead of the opener, so checking a closing bracket is a
          // plain comparison with open.back().
          if (op[0] == '(' || op[0] == '[' || op[0] == '{')
            open.push_back(op[0] == '(' ? ')' : op[0] == '[' ? ']' : '}');
          if (op[0] == ')' || op[0] == ']' || op[0] == '}') {
            if (open.empty()) fail(line_, std::string("unexpected '") + op + "'");
            if (open.back() != op[0])
              fail(line_, std::string("unexpected '") + op + "', expected '" + open.back() + "'");
            open.pop_back();
          }
          push(Tok::Op, op, line_);
          pos_ += len;
          matched = true;
          break;
        }
      }
      if (!matched) fail(line_, std::string("unexpected character '") + c + "'");
    }
  }

  // Reads an unsigned literal; a sign is a separate operator token. Underscores are dropped, so
  // "1_000" gives 1000.
  void lex_number() {
    std::size_t s = pos_, n = src_.size();
    bool is_float = false;
    while (pos_ < n && (std::isdigit(static_cast<unsigned char>(src_[pos_])) || src_[pos_] == '_')) ++pos_;
    // The dot belongs to the number only if a digit follows; otherwise it is left to be lexed as
    // an operator.
    if (pos_ + 1 < n && src_[pos_] == '.' && std::isdigit(static_cast<unsigned char>(src_[pos_ + 1]))) {
      is_float = true;
      ++pos_;
      while (pos_ < n && (std::isdigit(static_cast<unsigned char>(src_[pos_])) || src_[pos_] == '_')) ++pos_;
    }
    if (pos_ < n && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
      // Probes ahead with q and moves pos_ only once a digit is certain. "2e3" becomes the float
      // 2000, while "2em" stays the integer 2 followed by the name "em".
      std::size_t q = pos_ + 1;
      if (q < n && (src_[q] == '+' || src_[q] == '-')) ++q;
      if (q < n && std::isdigit(static_cast<unsigned char>(src_[q]))) {
        is_float = true;
        pos_ = q;
        while (pos_ < n && std::isdigit(static_cast<unsigned char>(src_[pos_]))) ++pos_;
      }
    }
    std::string text;
    for (char ch : src_.substr(s, pos_ - s))
      if (ch != '_') text.push_back(ch);
    Token t{is_float ? Tok::Float : Tok::Int, text, line_};
    if (is_float) {
      t.fval = std::strtod(text.c_str(), nullptr);
    } else {
      // from_chars leaves ival untouched on overflow, so it remains 0 and the type must change to
      // Float for the value to be read from fval. 9223372036854775808, one above the int64
      // maximum, takes this path.
      auto r = std::from_chars(text.data(), text.data() + text.size(), t.ival);
      if (r.ec != std::errc()) {  // too large for int64: keep it as a float
        t.type = Tok::Float;
        t.fval = std::strtod(text.c_str(), nullptr);
      }
    }
    toks_.push_back(std::move(t));
  }

  // Expects pos_ on the opening quote and leaves it after the closing one. Strings may span lines;
  // errors and the token itself use the line where the string starts, while line_ keeps advancing.
  void lex_string(char quote) {
    int start_line = line_;
    std::string out;
    std::size_t n = src_.size();
    ++pos_;
    while (true) {
      if (pos_ >= n) fail(start_line, "unterminated string");
      char c = src_[pos_++];
      if (c == quote) break;
      if (c == '\n') ++line_;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= n) fail(start_line, "unterminated string");
      char e = src_[pos_++];
      switch (e) {
        case 'n':
          out.push_back('\n');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case '0':
          out.push_back('\0');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '\'':
          out.push_back('\'');
          break;
        case '"':
          out.push_back('"');
          break;
        // A backslash at the end of a line joins it to the next: neither character enters the
        // string, but the newline is still counted.
        case '\n':
          ++line_;
          break;
        case 'x':
        case 'u':
        case 'U': {
          std::size_t len = e == 'x' ? 2 : (e == 'u' ? 4 : 8);
          if (pos_ + len > n) fail(start_line, "bad escape in string");
          unsigned cp = 0;
          auto r = std::from_chars(src_.data() + pos_, src_.data() + pos_ + len, cp, 16);
          // from_chars stops at the first non-hex character, so any pointer short of the full
          // length means a digit was missing. Eight hex digits still fit a 32-bit unsigned.
          if (r.ptr != src_.data() + pos_ + len) fail(start_line, "bad escape in string");
          pos_ += len;
          append_utf8(out, cp);
          break;
        }
        default:
          // Unknown escapes keep their backslash, so "\d" stays two characters.
          out.push_back('\\');
          out.push_back(e);
      }
    }
    push(Tok::String, std::move(out), start_line);
  }

  const std::string& name_;
  std::string_view src_;
  std::size_t pos_ = 0;
  int line_ = 1;
  std::vector<Token> toks_;
};

// Builds the tree with one method per tag or precedence level, each consuming tokens from i_
// onwards. Any error throws TemplateError and abandons the whole parse. Tag methods start after
// the tag name and consume everything up to the BlockEnd of their last tag; expression methods
// stop at the first token they can't use and leave it to their caller.
class Parser {
 public:
  Parser(std::shared_ptr<Template> t, std::vector<Token> toks) : t_(std::move(t)), toks_(std::move(toks)) {}

  void run() {
    // With no end names, parse_body returns only at Eof, so the whole token list has been read by
    // the time the blocks are checked.
    t_->body = parse_body({}, nullptr);
    std::unordered_set<std::string_view> seen;
    // Blocks are listed as their end tags are met, so inner ones precede outer ones. If a block
    // contains another of the same name, the error names the line of the outer one. The views in
    // seen point into nodes owned by the tree.
    for (const BlockNode* b : t_->blocks)
      if (!seen.insert(b->name).second) fail(b->line, "block '" + b->name + "' defined twice");
  }

 private:
  // Counts recursion for as long as it is in scope. It sits in the methods through which bodies
  // and expressions recurse, so deeply nested input ends in an error before it can exhaust the
  // stack. When the constructor throws, its destructor doesn't run and nesting_ stays one too
  // high, which is harmless since parsing ends there.
  struct Guard {
    Parser& p;
    explicit Guard(Parser& parser) : p(parser) {
      if (++p.nesting_ > kMaxNesting) p.fail(p.cur().line, "template nested too deeply");
    }
    ~Guard() { --p.nesting_; }
  };

  [[noreturn]] void fail(int line, const std::string& msg) {
    throw TemplateError(t_->name, line, shorten(msg));
  }

  const Token& cur() const { return toks_[i_]; }
  // Clamped to the last token, so looking past the end yields Eof.
  const Token& peek(std::size_t k = 1) const { return toks_[std::min(i_ + k, toks_.size() - 1)]; }
  // The returned reference stays valid because toks_ isn't changed during parsing; callers rely on
  // this to read line and text after moving on. At Eof the position stays put, so cur() remains in
  // range.
  const Token& advance() {
    const Token& t = toks_[i_];
    if (i_ + 1 < toks_.size()) ++i_;
    return t;
  }
  bool is_op(std::string_view op) const { return cur().type == Tok::Op && cur().text == op; }
  // Keywords have no token type of their own. Words such as "if" and "in" arrive as plain names
  // and gain meaning from the place where they are tested.
  bool is_name(std::string_view n) const { return cur().type == Tok::Name && cur().text == n; }
  bool accept_op(std::string_view op) {
    if (!is_op(op)) return false;
    advance();
    return true;
  }
  bool accept_name(std::string_view n) {
    if (!is_name(n)) return false;
    advance();
    return true;
  }
  std::string describe(const Token& t) const {
    switch (t.type) {
      case Tok::VarEnd:
        return "end of print statement";
      case Tok::BlockEnd:
        return "end of statement block";
      case Tok::Eof:
        return "end of template";
      case Tok::String:
        return "string";
      case Tok::Text:
        return "text";
      default: {
        std::string s = t.text.substr(0, 20);
        return "'" + s + "'";
      }
    }
  }
  void expect_op(std::string_view op) {
    if (!accept_op(op)) fail(cur().line, "expected '" + std::string(op) + "', got " + describe(cur()));
  }
  std::string expect_name() {
    if (cur().type != Tok::Name) fail(cur().line, "expected a name, got " + describe(cur()));
    return advance().text;
  }
  void expect_block_end() {
    if (cur().type != Tok::BlockEnd)
      fail(cur().line, "expected end of statement block, got " + describe(cur()));
    advance();
  }

  // Parses nodes until a `{% name %}` tag with a name in `ends`; consumes "{%" and the name.
  Body parse_body(std::initializer_list<std::string_view> ends, std::string* found) {
    // On a match, the rest of the end tag is still unread, because it can hold more: a condition
    // after "elif" or a name after "endblock". The caller must parse that and then call
    // expect_block_end().
    Guard g(*this);
    Body body;
    while (true) {
      const Token& t = cur();
      switch (t.type) {
        case Tok::Text:
          body.push_back(std::make_unique<TextNode>(t.line, t.text));
          advance();
          break;
        case Tok::VarBegin: {
          int line = t.line;
          advance();
          auto e = parse_expression();
          if (cur().type != Tok::VarEnd)
            fail(cur().line, "expected end of print statement, got " + describe(cur()));
          advance();
          body.push_back(std::make_unique<OutputNode>(line, std::move(e)));
          break;
        }
        case Tok::BlockBegin: {
          const Token& nt = peek();
          if (nt.type != Tok::Name) fail(nt.line, "expected a tag name, got " + describe(nt));
          // End names are tried before parse_statement, which would reject words such as "else"
          // and "endif" as misplaced.
          for (std::string_view e : ends)
            if (nt.text == e) {
              advance();
              advance();
              if (found) *found = nt.text;
              return body;
            }
          // Skips only "{%", since parse_statement reads the tag name itself; parse_body has
          // already checked that it is a Name.
          advance();
          body.push_back(parse_statement());
          break;
        }
        case Tok::Eof:
          // An empty list marks the top level, where running out of tokens is the normal end.
          // Inside a tag it means a missing end tag, and the message lists the names that would
          // have closed it.
          if (ends.size() != 0) {
            std::string list;
            for (std::string_view e : ends) list += (list.empty() ? "'" : " or '") + std::string(e) + "'";
            fail(t.line, "unexpected end of template, expected " + list);
          }
          return body;
        default:
          fail(t.line, "unexpected " + describe(t));
      }
    }
  }

  NodePtr parse_statement() {
    const Token& nt = cur();
    int line = nt.line;
    std::string tag = nt.text;
    advance();
    if (tag == "if") return parse_if(line);
    if (tag == "for") return parse_for(line);
    if (tag == "set") return parse_set(line);
    if (tag == "include") return parse_include(line);
    if (tag == "extends") {
      auto n = std::make_unique<ExtendsNode>(line);
      n->name = parse_expression();
      expect_block_end();
      return n;
    }
    if (tag == "block") return parse_block(line);
    if (tag == "macro") return parse_macro(line);
    if (tag == "call") return parse_call_block(line);
    if (tag == "import" || tag == "from") return parse_import(line, tag == "from");
    if (tag == "with") return parse_with(line);
    if (tag == "filter") {
      auto n = std::make_unique<FilterBlockNode>(line);
      parse_filter_chain(n->filters);
      expect_block_end();
      n->body = parse_body({"endfilter"}, nullptr);
      expect_block_end();
      return n;
    }
    // Known end and middle tags get a message of their own when they turn up out of place, such as
    // "endif" inside a for loop; any other word is reported as unknown.
    static const std::unordered_set<std::string_view> closers = {"endif",    "elif",      "else",    "endfor",
                                                                 "endblock", "endmacro",  "endcall", "endset",
                                                                 "endwith",  "endfilter", "endraw"};
    if (closers.count(tag)) fail(line, "unexpected '" + tag + "'");
    fail(line, "unknown tag '" + tag.substr(0, 30) + "'");
  }

  // Each pass pairs the pending condition with the body after it. For "if a, elif b, else",
  // branches holds a and b with their bodies, and the else body goes to otherwise. After "else"
  // only "endif" ends the body, so a second "else" is an error.
  NodePtr parse_if(int line) {
    auto n = std::make_unique<IfNode>(line);
    auto cond = parse_expression();
    expect_block_end();
    while (true) {
      std::string end;
      Body body = parse_body({"elif", "else", "endif"}, &end);
      // cond is empty after this move; the elif branch refills it before the loop comes round
      // again.
      n->branches.emplace_back(std::move(cond), std::move(body));
      if (end == "elif") {
        cond = parse_expression();
        expect_block_end();
        continue;
      }
      if (end == "else") {
        expect_block_end();
        n->otherwise = parse_body({"endif"}, nullptr);
      }
      expect_block_end();
      return n;
    }
  }

  // Accepts "k, v" and "(k, v)" alike. At least one name is required, and a comma must be followed
  // by another.
  std::vector<std::string> parse_targets() {
    std::vector<std::string> names;
    bool paren = accept_op("(");
    do {
      names.push_back(expect_name());
    } while (accept_op(","));
    if (paren) expect_op(")");
    return names;
  }

  NodePtr parse_for(int line) {
    auto n = std::make_unique<ForNode>(line);
    n->targets = parse_targets();
    if (!accept_name("in")) fail(cur().line, "expected 'in', got " + describe(cur()));
    // Passing false stops the iterable short of a conditional expression. In "for x in xs if x >
    // 1", a full parse_expression would take "xs if x > 1" as one value and leave no loop filter.
    n->iter = parse_tuple(false);
    if (accept_name("if")) n->cond = parse_expression();
    if (accept_name("recursive")) fail(line, "recursive loops are not supported");
    expect_block_end();
    std::string end;
    n->body = parse_body({"else", "endfor"}, &end);
    if (end == "else") {
      expect_block_end();
      n->otherwise = parse_body({"endfor"}, nullptr);
    }
    expect_block_end();
    return n;
  }

  // The token after the first name picks the form: a dot sets an attribute, as in "set ns.x = 1";
  // the end of the tag or a pipe starts a block closed by "endset"; anything else is a list of
  // targets and "=". In "set a = 1, 2" the single target gets a two-item list.
  NodePtr parse_set(int line) {
    std::string first = expect_name();
    if (accept_op(".")) {
      auto n = std::make_unique<SetNode>(line);
      n->targets.push_back(first);
      n->attr = expect_name();
      expect_op("=");
      n->value = parse_tuple(true);
      expect_block_end();
      return n;
    }
    if (cur().type == Tok::BlockEnd || is_op("|")) {
      auto n = std::make_unique<SetBlockNode>(line);
      n->target = first;
      if (is_op("|")) parse_filter_chain(n->filters);
      expect_block_end();
      n->body = parse_body({"endset"}, nullptr);
      expect_block_end();
      return n;
    }
    auto n = std::make_unique<SetNode>(line);
    n->targets.push_back(first);
    while (accept_op(",")) n->targets.push_back(expect_name());
    expect_op("=");
    n->value = parse_tuple(true);
    expect_block_end();
    return n;
  }

  // `| f(args) | g` after a block tag (filter and set blocks).
  void parse_filter_chain(std::vector<std::unique_ptr<FilterExpr>>& out) {
    // The leading pipe is optional because "{% filter upper %}" has none while "{% set x | upper
    // %}" does. These nodes get no input expression, unlike those made by parse_filter_expr; their
    // input is the block's body.
    accept_op("|");
    do {
      auto f = std::make_unique<FilterExpr>(cur().line);
      f->name = expect_name();
      if (is_op("(")) parse_call_args(f->args);
      out.push_back(std::move(f));
    } while (accept_op("|"));
  }

  // Without a modifier the flag isn't touched, so the node's own default stands.
  void parse_context_modifier(bool& with_context) {
    if (is_name("with") || is_name("without")) {
      with_context = cur().text == "with";
      advance();
      if (!accept_name("context")) fail(cur().line, "expected 'context', got " + describe(cur()));
    }
  }

  // The order is fixed: the name, then "ignore missing", then the context modifier. The name is a
  // full expression, so a variable or a list parses as well as a string.
  NodePtr parse_include(int line) {
    auto n = std::make_unique<IncludeNode>(line);
    n->name = parse_expression();
    if (accept_name("ignore")) {
      if (!accept_name("missing")) fail(cur().line, "expected 'missing', got " + describe(cur()));
      n->ignore_missing = true;
    }
    parse_context_modifier(n->with_context);
    expect_block_end();
    return n;
  }

  NodePtr parse_block(int line) {
    auto n = std::make_unique<BlockNode>(line);
    n->name = expect_name();
    accept_name("scoped");
    accept_name("required");
    expect_block_end();
    n->body = parse_body({"endblock"}, nullptr);
    // Repeating the name after "endblock" is optional, but a name given there must match the
    // opening tag.
    if (cur().type == Tok::Name) {
      if (cur().text != n->name)
        fail(cur().line, "endblock name '" + cur().text + "' does not match '" + n->name + "'");
      advance();
    }
    expect_block_end();
    // A non-owning pointer. The node itself passes to the tree as a unique_ptr, which doesn't
    // change its address, so the entry is good for as long as the tree holds the node.
    t_->blocks.push_back(n.get());
    return n;
  }

  // Allows "()" and a trailing comma, as in "(a, b=1,)". default_value is set only for parameters
  // written with "=".
  std::vector<Param> parse_params() {
    std::vector<Param> params;
    expect_op("(");
    while (!is_op(")")) {
      if (!params.empty()) expect_op(",");
      if (is_op(")")) break;
      Param p;
      p.name = expect_name();
      if (accept_op("=")) p.default_value = parse_expression();
      params.push_back(std::move(p));
    }
    expect_op(")");
    return params;
  }

  NodePtr parse_macro(int line) {
    auto n = std::make_unique<MacroNode>(line);
    n->name = expect_name();
    n->params = parse_params();
    expect_block_end();
    n->body = parse_body({"endmacro"}, nullptr);
    if (cur().type == Tok::Name) advance();
    expect_block_end();
    return n;
  }

  NodePtr parse_call_block(int line) {
    auto n = std::make_unique<CallBlockNode>(line);
    if (is_op("(")) n->params = parse_params();
    auto e = parse_expression();
    // The tag needs the call itself as its outermost node, so "f(x)" passes, while "f(x) | upper"
    // yields a filter node and is refused.
    auto* call = dynamic_cast<CallExpr*>(e.get());
    if (!call) fail(line, "expected a macro call after 'call'");
    // The cast is checked first, while e still owns the node, so the failure path frees it. Here
    // ownership moves to the more specific pointer type.
    e.release();
    n->call.reset(call);
    expect_block_end();
    n->body = parse_body({"endcall"}, nullptr);
    expect_block_end();
    return n;
  }

  NodePtr parse_import(int line, bool from) {
    auto n = std::make_unique<ImportNode>(line);
    n->name = parse_expression();
    if (from) {
      if (!accept_name("import")) fail(cur().line, "expected 'import', got " + describe(cur()));
      do {
        // Lets the name list end in a comma before a context modifier. As a result, "with" and
        // "without" can't be imported by name here.
        if (is_name("with") || is_name("without")) break;
        std::string name = expect_name();
        // The alias defaults to the name: "import a as b, c" stores the pairs (a, b) and (c, c).
        std::string alias = name;
        if (accept_name("as")) alias = expect_name();
        n->names.emplace_back(name, alias);
      } while (accept_op(","));
    } else {
      if (!accept_name("as")) fail(cur().line, "expected 'as', got " + describe(cur()));
      n->alias = expect_name();
    }
    parse_context_modifier(n->with_context);
    expect_block_end();
    return n;
  }

  // The list of assignments may be empty; otherwise they are separated by commas and kept in
  // source order.
  NodePtr parse_with(int line) {
    auto n = std::make_unique<WithNode>(line);
    while (cur().type != Tok::BlockEnd) {
      if (!n->assigns.empty()) expect_op(",");
      std::string name = expect_name();
      expect_op("=");
      n->assigns.emplace_back(name, parse_expression());
    }
    expect_block_end();
    n->body = parse_body({"endwith"}, nullptr);
    expect_block_end();
    return n;
  }

  // ---- expressions -------------------------------------------------------------------------------

  // An expression or a bare tuple `a, b` (a list).
  ExprPtr parse_tuple(bool with_cond) {
    // with_cond tells whether items may be conditional expressions; parse_for passes false to keep
    // "if" for itself. Without a comma the expression is returned as it is, so "(a)" is just a.
    int line = cur().line;
    auto first = with_cond ? parse_expression() : parse_or();
    if (!is_op(",")) return first;
    auto list = std::make_unique<ListExpr>(line);
    list->items.push_back(std::move(first));
    while (accept_op(",")) {
      // A trailing comma still makes a list: "set x = 1," stores a one-item list.
      if (cur().type == Tok::BlockEnd || cur().type == Tok::VarEnd || is_name("if")) break;
      list->items.push_back(with_cond ? parse_expression() : parse_or());
    }
    return list;
  }

  // The loosest level of the expression grammar. The else part recurses, so "a if b else c if d
  // else e" groups as a if b else (c if d else e). Without "else", otherwise is left unset.
  ExprPtr parse_expression() {
    Guard g(*this);
    int line = cur().line;
    auto e = parse_or();
    if (is_name("if")) {
      advance();
      auto c = std::make_unique<CondExpr>(line);
      c->then = std::move(e);
      c->cond = parse_or();
      if (accept_name("else")) c->otherwise = parse_expression();
      return c;
    }
    return e;
  }

  // Each level calls the next tighter one for its operands and loops to group from the left: "a or
  // b and c" becomes or(a, and(b, c)).
  ExprPtr parse_or() {
    auto l = parse_and();
    while (is_name("or")) {
      int line = advance().line;
      // std::move(l) is only a cast here; the old tree is moved inside make_unique, after the
      // right operand has been parsed.
      l = std::make_unique<LogicExpr>(line, false, std::move(l), parse_and());
    }
    return l;
  }

  ExprPtr parse_and() {
    auto l = parse_not();
    while (is_name("and")) {
      int line = advance().line;
      l = std::make_unique<LogicExpr>(line, true, std::move(l), parse_not());
    }
    return l;
  }

  // Sits above the comparisons, so "not a == b" negates the whole comparison.
  ExprPtr parse_not() {
    Guard g(*this);
    if (is_name("not")) {
      int line = advance().line;
      return std::make_unique<NotExpr>(line, parse_not());
    }
    return parse_compare();
  }

  // A chain makes one node: "1 < x <= 5" has first = 1 and rest = (Lt, x), (Le, 5). Testing "<"
  // before "<=" is fine because whole tokens are compared.
  ExprPtr parse_compare() {
    int line = cur().line;
    auto first = parse_math1();
    std::unique_ptr<CompareExpr> cmp;
    while (true) {
      CmpOp op;
      if (accept_op("=="))
        op = CmpOp::Eq;
      else if (accept_op("!="))
        op = CmpOp::Ne;
      else if (accept_op("<"))
        op = CmpOp::Lt;
      else if (accept_op("<="))
        op = CmpOp::Le;
      else if (accept_op(">"))
        op = CmpOp::Gt;
      else if (accept_op(">="))
        op = CmpOp::Ge;
      else if (accept_name("in"))
        op = CmpOp::In;
      else if (is_name("not") && peek().type == Tok::Name && peek().text == "in") {
        // Both words are taken together, after a look ahead; a "not" without "in" behind it ends
        // the comparison.
        advance();
        advance();
        op = CmpOp::NotIn;
      } else {
        break;
      }
      // Created at the first operator, so a lone operand passes through without a wrapper.
      if (!cmp) {
        cmp = std::make_unique<CompareExpr>(line);
        cmp->first = std::move(first);
      }
      cmp->rest.emplace_back(op, parse_math1());
    }
    if (cmp) return cmp;
    return first;
  }

  // Addition binds looser than "~" here, so "a + b ~ c" groups as a + (b ~ c).
  ExprPtr parse_math1() {
    auto l = parse_concat();
    while (is_op("+") || is_op("-")) {
      const Token& t = advance();
      BinOp op = t.text == "+" ? BinOp::Add : BinOp::Sub;
      l = std::make_unique<BinaryExpr>(t.line, op, std::move(l), parse_concat());
    }
    return l;
  }

  ExprPtr parse_concat() {
    auto l = parse_math2();
    while (is_op("~")) {
      int line = advance().line;
      l = std::make_unique<BinaryExpr>(line, BinOp::Concat, std::move(l), parse_math2());
    }
    return l;
  }

  ExprPtr parse_math2() {
    auto l = parse_pow();
    while (is_op("*") || is_op("/") || is_op("//") || is_op("%")) {
      const Token& t = advance();
      BinOp op = t.text == "*"    ? BinOp::Mul
                 : t.text == "/"  ? BinOp::Div
                 : t.text == "//" ? BinOp::FloorDiv
                                  : BinOp::Mod;
      l = std::make_unique<BinaryExpr>(t.line, op, std::move(l), parse_pow());
    }
    return l;
  }

  // Groups from the left, so "2 ** 3 ** 2" is (2 ** 3) ** 2, or 64 rather than 512. A sign belongs
  // to the operand: "-2 ** 2" is (-2) ** 2.
  ExprPtr parse_pow() {
    auto l = parse_unary(true);
    while (is_op("**")) {
      int line = advance().line;
      l = std::make_unique<BinaryExpr>(line, BinOp::Pow, std::move(l), parse_unary(true));
    }
    return l;
  }

  // The operand of a sign is parsed without filters so that they apply to the signed value:
  // "-1|abs" filters -1. Attribute access and calls are taken within the inner call, so "-a.b"
  // negates a.b. Filters bind tighter than binary operators; in "a * b|round" only b is filtered.
  ExprPtr parse_unary(bool with_filter) {
    Guard g(*this);
    int line = cur().line;
    ExprPtr node;
    if (is_op("-") || is_op("+")) {
      char op = advance().text[0];
      node = std::make_unique<UnaryExpr>(line, op, parse_unary(false));
    } else {
      node = parse_primary();
    }
    node = parse_postfix(std::move(node));
    if (with_filter) node = parse_filter_expr(std::move(node));
    return node;
  }

  ExprPtr parse_primary() {
    Guard g(*this);
    const Token& t = cur();
    int line = t.line;
    switch (t.type) {
      case Tok::Name: {
        std::string n = advance().text;
        if (n == "true" || n == "True") return std::make_unique<LiteralExpr>(line, true);
        if (n == "false" || n == "False") return std::make_unique<LiteralExpr>(line, false);
        if (n == "none" || n == "None") return std::make_unique<LiteralExpr>(line, nullptr);
        return std::make_unique<NameExpr>(line, n);
      }
      case Tok::String: {
        // Adjacent strings join into one literal, so 'a' 'b' is the same as 'ab'.
        std::string s = advance().text;
        while (cur().type == Tok::String) s += advance().text;
        return std::make_unique<LiteralExpr>(line, Json(std::move(s)));
      }
      case Tok::Int:
        return std::make_unique<LiteralExpr>(line, Json(advance().ival));
      case Tok::Float:
        return std::make_unique<LiteralExpr>(line, Json(advance().fval));
      case Tok::Op:
        if (t.text == "(") {
          advance();
          // There is no tuple node: "()" gives an empty list, and "(a, b)" a list of two.
          if (accept_op(")")) return std::make_unique<ListExpr>(line);
          auto e = parse_tuple(true);
          expect_op(")");
          return e;
        }
        if (t.text == "[") {
          advance();
          auto list = std::make_unique<ListExpr>(line);
          while (!is_op("]")) {
            if (!list->items.empty()) expect_op(",");
            if (is_op("]")) break;
            list->items.push_back(parse_expression());
          }
          expect_op("]");
          return list;
        }
        if (t.text == "{") {
          advance();
          auto dict = std::make_unique<DictExpr>(line);
          while (!is_op("}")) {
            if (!dict->items.empty()) expect_op(",");
            if (is_op("}")) break;
            auto k = parse_expression();
            expect_op(":");
            dict->items.emplace_back(std::move(k), parse_expression());
          }
          expect_op("}");
          return dict;
        }
        break;
      default:
        break;
    }
    // Reached only when nothing has been consumed, so t is still the offending token.
    fail(line, "unexpected " + describe(t));
  }

  // Wraps the node again for each suffix: "a.b[0](x)" becomes a call of an index of an attribute.
  ExprPtr parse_postfix(ExprPtr node) {
    while (true) {
      int line = cur().line;
      if (accept_op(".")) {
        // A whole number after the dot is an index, so "a.0" builds the same node as "a[0]".
        if (cur().type == Tok::Int) {
          node = std::make_unique<IndexExpr>(line, std::move(node),
                                             std::make_unique<LiteralExpr>(line, Json(advance().ival)));
        } else {
          node = std::make_unique<AttrExpr>(line, std::move(node), expect_name());
        }
      } else if (accept_op("[")) {
        node = parse_subscript(line, std::move(node));
      } else if (is_op("(")) {
        auto call = std::make_unique<CallExpr>(line);
        // Must be set before the next line empties node. It points at the object that callee then
        // owns, and is null when the call isn't made on an attribute.
        call->method = dynamic_cast<const AttrExpr*>(node.get());
        call->callee = std::move(node);
        parse_call_args(call->args);
        node = std::move(call);
      } else {
        return node;
      }
    }
  }

  // Starts after "[". The number of colons seen selects the slot: "a[1:5:2]" fills all three,
  // "a[:3]" only the second and "a[::2]" only the third. Slots left out stay null.
  ExprPtr parse_subscript(int line, ExprPtr obj) {
    ExprPtr parts[3];
    int idx = 0;
    bool slice = false;
    while (!is_op("]")) {
      if (accept_op(":")) {
        slice = true;
        // Checked before anything is stored, so idx can't pass the end of parts.
        if (++idx > 2) fail(line, "invalid slice");
        continue;
      }
      // A second expression without a colon between lands here, as in "a[1, 2]", where the comma
      // is the unexpected token.
      if (parts[idx]) fail(cur().line, "expected ']' or ':', got " + describe(cur()));
      parts[idx] = parse_expression();
    }
    expect_op("]");
    if (!slice) {
      if (!parts[0]) fail(line, "expected a subscript");
      return std::make_unique<IndexExpr>(line, std::move(obj), std::move(parts[0]));
    }
    auto s = std::make_unique<SliceExpr>(line);
    s->obj = std::move(obj);
    s->start = std::move(parts[0]);
    s->stop = std::move(parts[1]);
    s->step = std::move(parts[2]);
    return s;
  }

  void parse_call_args(ArgList& args) {
    expect_op("(");
    bool first = true;
    while (!is_op(")")) {
      if (!first) expect_op(",");
      first = false;
      if (is_op(")")) break;
      // The lexer makes "==" a token of its own, so "f(a == 1)" is one positional argument and
      // "f(a=1)" a named one.
      if (cur().type == Tok::Name && peek().type == Tok::Op && peek().text == "=") {
        std::string name = advance().text;
        advance();
        args.named.emplace_back(std::move(name), parse_expression());
      } else {
        if (!args.named.empty()) fail(cur().line, "positional argument follows keyword argument");
        args.positional.push_back(parse_expression());
      }
    }
    expect_op(")");
  }

  // Filters and tests share a level and apply from left to right: in "x | length is odd" the test
  // receives the filtered value.
  ExprPtr parse_filter_expr(ExprPtr node) {
    while (true) {
      if (is_op("|")) {
        int line = advance().line;
        auto f = std::make_unique<FilterExpr>(line);
        f->input = std::move(node);
        f->name = expect_name();
        if (is_op("(")) parse_call_args(f->args);
        node = std::move(f);
      } else if (is_name("is")) {
        int line = advance().line;
        auto t = std::make_unique<TestExpr>(line);
        t->input = std::move(node);
        t->negated = accept_name("not");
        t->name = expect_name();
        // A test may take one argument without parentheses, as in "x is divisibleby 3". The words
        // excluded below can continue the surrounding expression, so in "a if x is defined else b"
        // the "else" isn't swallowed as an argument.
        if (is_op("(")) {
          parse_call_args(t->args);
        } else if ((cur().type == Tok::Name || cur().type == Tok::String || cur().type == Tok::Int ||
                    cur().type == Tok::Float || is_op("[") || is_op("{")) &&
                   !is_name("else") && !is_name("or") && !is_name("and") && !is_name("if") &&
                   !is_name("is")) {
          // The argument takes suffixes but no operators, so "x is divisibleby n + 1" passes n and
          // adds 1 to the result of the test.
          auto arg = parse_postfix(parse_primary());
          t->args.positional.push_back(std::move(arg));
        }
        node = std::move(t);
      } else {
        return node;
      }
    }
  }

  std::shared_ptr<Template> t_;
  std::vector<Token> toks_;
  // Index of the current token; stays below toks_.size().
  std::size_t i_ = 0;
  int nesting_ = 0;
};

}  // namespace

std::shared_ptr<const Template> parse(const std::string& name, std::string_view source) {
  // Like Jinja (keep_trailing_newline off): one newline at the very end is not part of the output.
  if (!source.empty() && source.back() == '\n') {
    source.remove_suffix(1);
    // A carriage return is dropped only as part of that final line break, so "a\r\n" leaves "a"
    // but "a\r" is kept whole.
    if (!source.empty() && source.back() == '\r') source.remove_suffix(1);
  }
  auto t = std::make_shared<Template>();
  t->name = name;
  // The temporary Lexer lives until its tokens have been handed over, which is long enough because
  // they own their text. The parser shares ownership of t and fills it in place; callers receive
  // it as const.
  Parser p(t, Lexer(name, source).run());
  p.run();
  return t;
}

}  // namespace kov::tmpl::detail
