/*
 * Tests the template engine by rendering sources against JSON contexts and comparing the output or
 * the error text. Tables cover syntax, the 64-bit limits and errors, mostly through
 * render_string(), where a source has no name of its own. Two fixtures supply named templates, one
 * from memory and one from a temporary folder, for inheritance, includes, imports, caching and the
 * rules on names. Later tests register filters and globals from C++, and the last one renders from
 * several threads while another thread registers more.
 */
#include "platform/template/template.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <random>
#include <thread>

namespace kov::tmpl {
namespace {

// ---- syntax: one table, each row rendered with render_string -----------------------------------------
// Every row renders as Jinja 2 (autoescape on, default Undefined) renders it; rows are written
// C(source, context, expected) with raw strings so that they can be checked against Jinja itself.

struct Case {
  const char* source;
  // JSON text, parsed for each case, so it must be valid JSON; a row that needs no data passes an
  // empty object.
  const char* context;
  const char* expected;
};
// Commas inside the raw strings are harmless because a string literal is a single token to the
// preprocessor. The macro is not undefined later, so the name C stays taken for the rest of the
// file.
#define C(src, ctx, out) \
  Case { src, ctx, out }

// The data makes sort orders tell apart: by age the names run bob, Ann, Cy, while by name without
// regard to case they run Ann, bob, Cy. A case-sensitive sort would put bob last. The ages add up
// to 96, and bob alone is inactive, so grouping by that flag gives bob first and then Ann and Cy.
const char* kUsers = R"({"users": [{"name": "Ann", "age": 30, "active": true},
                                   {"name": "bob", "age": 25, "active": false},
                                   {"name": "Cy", "age": 41, "active": true}]})";

// Rows use ordinary literals where the text needs real newlines or byte escapes. Several expected
// values follow Python rather than C++: -7 // 2 is -4 because division rounds down, -7 % 3 is 2
// because the remainder takes the divisor's sign, and 2.5|round is 2.0 because ties go to the even
// digit. 2.675|round(2) is 2.67 since the stored binary value lies just below the tie. One
// trailing newline of a template is dropped, as the first list row shows.
const Case kSyntax[] = {
    // output and escaping
    C(R"(Hello {{ name }}!)", R"({"name": "World"})", R"(Hello World!)"),
    C(R"({{ s }})", R"({"s": "<a href=\"x\">'&'</a>"})",
      R"(&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;)"),
    C(R"({{ s|safe }})", R"({"s": "<b>x</b>"})", R"(<b>x</b>)"),
    C(R"({{ s|e }}|{{ s|escape|e }})", R"({"s": "<&>"})", R"(&lt;&amp;&gt;|&lt;&amp;&gt;)"),
    C(R"({{ s|safe ~ t }} {{ s|safe + t }})", R"({"s": "<b>", "t": "<i>"})", R"(<b>&lt;i&gt; <b>&lt;i&gt;)"),
    C(R"({{ 5|e }})", R"({})", R"(5)"),
    // undefined and none
    C(R"([{{ missing }}])", R"({})", R"([])"),
    C(R"([{{ settings.store_name }}])", R"({"settings": null})", R"([])"),
    C(R"([{{ a.b }}{{ a['x'] }}{{ xs[5] }}{{ a.b is defined }}])", R"({"a": {}, "xs": [1]})", R"([False])"),
    C(R"({{ 'y' if missing else 'n' }}{{ 'y' if settings.x else 'n' }})", R"({"settings": null})", R"(nn)"),
    C(R"({{ none }} {{ n }})", R"({"n": null})", R"(None None)"),
    C(R"({{ missing is defined }} {{ missing is undefined }} {{ n is none }} {{ n is not none }})",
      R"({"n": null})", R"(False True True False)"),
    // numbers
    C(R"({{ 5.0 }} {{ 0.1 }} {{ 1e-05 }} {{ 3 }} {{ 1e16 }} {{ 123456.789 }} {{ 0.0001 }})", R"({})",
      R"(5.0 0.1 1e-05 3 1e+16 123456.789 0.0001)"),
    C(R"({{ x }} {{ y }} {{ z }} {{ w }})", R"({"x": 2.5, "y": 100.0, "z": -0.5, "w": 12345678901234})",
      R"(2.5 100.0 -0.5 12345678901234)"),
    C(R"({{ 10/4 }} {{ 10//4 }} {{ 7 % 3 }} {{ -7 % 3 }} {{ -7 // 2 }} {{ 2**10 }} {{ 1/3 }} {{ 4/2 }})",
      R"({})", R"(2.5 2 1 2 -4 1024 0.3333333333333333 2.0)"),
    C(R"({{ 1 ** 1000000000000 }} {{ 2 ** 62 }} {{ (-2) ** 3 }} {{ 2 ** 0.5 }} {{ 2 ** -1 }})", R"({})",
      R"(1 4611686018427387904 -8 1.4142135623730951 0.5)"),
    C(R"({{ 0.1 + 0.2 }} {{ 1 + 2.0 }} {{ 3 * 1.5 }} {{ 1_000 }})", R"({})",
      R"(0.30000000000000004 3.0 4.5 1000)"),
    C(R"({{ true }} {{ false }} {{ True }} {{ None }})", R"({})", R"(True False True None)"),
    C(R"({{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ -x }} {{ -(1 + 2) }} {{ -2|abs }})", R"({"x": 4})",
      R"(7 9 -4 -3 2)"),
    // literals
    C(R"({{ [1, 'a', none, true] }})", R"({})", R"([1, &#39;a&#39;, None, True])"),
    C(R"({{ {'a': 1}['a'] }} {{ {'a': {'b': 2}}['a'].b }} {{ (1, 2)[1] }})", R"({})", R"(1 2 2)"),
    C(R"({{ "it's" }} {{ 'say "hi"' }} {{ 'a\'b' }} {{ "\u00e9\t|" }} {{ 'x' "y" }})", R"({})",
      "it&#39;s say &#34;hi&#34; a&#39;b \xc3\xa9\t| xy"),
    // attribute, index, slices
    C(R"({{ u.name }} {{ u['age'] }} {{ xs[0] }} {{ xs[-1] }} {{ xs.1 }})",
      R"({"u": {"name": "Ann", "age": 3}, "xs": [1, 2, 3]})", R"(Ann 3 1 3 2)"),
    C(R"({{ 'abcdef'[1:3] }} {{ [1, 2, 3, 4][::2] }} {{ 'abc'[::-1] }} {{ 'héllo'[1] }} {{ xs[-2:] }})",
      R"({"xs": [1, 2, 3]})", "bc [1, 3] cba \xc3\xa9 [2, 3]"),
    // operators
    C(R"({{ 'a' ~ 1 ~ none }} {{ 'a' + 'b' }} {{ [1] + [2] }} {{ 'ab' * 2 }})", R"({})",
      R"(a1None ab [1, 2] abab)"),
    C(R"({{ x or 'default' }} {{ 0 and 1 }} {{ 1 and 2 }} {{ not x }} {{ not 1 }})", R"({"x": ""})",
      R"(default 0 2 True False)"),
    C(R"({{ 1 < 2 < 3 }} {{ 3 > 2 > 5 }} {{ 1 == 1.0 }} {{ 'a' != 'b' }} {{ 2 >= 2 }} {{ 'abc' < 'abd' }})",
      R"({})", R"(True False True True True True)"),
    C(R"({{ 'a' in 'cat' }} {{ 2 in [1, 2] }} {{ 'k' in {'k': 1} }} {{ 3 not in [1] }} {{ 'z' in missing }})",
      R"({})", R"(True True True True False)"),
    C(R"({{ 'y' if x > 1 else 'n' }}|{{ 'y' if x < 1 }}|)", R"({"x": 2})", R"(y||)"),
    C(R"({{ '%s and %s' % ('a', 'b') }} {{ '%.1f' % 2.25 }} {{ '%d%%' % 50 }})", R"({})",
      R"(a and b 2.2 50%)"),
    // tests
    C(R"({{ 3 is odd }} {{ 4 is even }} {{ 3 is number }} {{ 's' is string }} {{ 6 is divisibleby 3 }} {{ 6 is divisibleby(4) }})",
      R"({})", R"(True True True True True False)"),
    C(R"({{ x is mapping }} {{ xs is iterable }} {{ 1 is sameas 1 }} {{ 2 is equalto 2 }} {{ 5 is gt 3 }} {{ 'a' is in 'cat' }})",
      R"({"x": {}, "xs": []})", R"(True True True True True True)"),
    // filters
    C(R"({{ x|round(2) }} {{ 2.5|round }} {{ 3.5|round }} {{ 2.675|round(2) }} {{ 2.1|round(0, 'ceil') }} {{ 2.9|round(method='floor') }} {{ 5|round }})",
      R"({"x": 3.14159})", R"(3.14 2.0 4.0 2.67 3.0 2.0 5)"),
    C(R"([{{ x|default('-') }}|{{ ''|default('-') }}|{{ ''|default('-', true) }}|{{ none|default('-') }}|{{ x|d('z') }}|{{ 0|d('-', boolean=true) }}])",
      R"({})", R"([-||-|None|z|-])"),
    C(R"({{ 'héllo'|length }} {{ [1, 2]|count }} {{ {'a': 1}|length }} {{ missing|length }})", R"({})",
      R"(5 2 1 0)"),
    C(R"({{ 'hello world'|upper }} {{ 'HeLLo'|lower }} {{ 'hello big-world'|title }} {{ 'hELLO wORLD'|capitalize }})",
      R"({})", R"(HELLO WORLD hello Hello Big-World Hello world)"),
    C(R"([{{ '  x  '|trim }}] {{ 'xxaxx'|trim('x') }} {{ 'a-b-c'|replace('-', '+') }} {{ 'aaa'|replace('a', 'b', 2) }})",
      R"({})", R"([x] a a+b+c bba)"),
    C(R"({{ [1, 2, 3]|join(', ') }} {{ users|join(', ', attribute='name') }} {{ [1, 2]|join }})", kUsers,
      R"(1, 2, 3 Ann, bob, Cy 12)"),
    C(R"({{ [1, 2, 3]|first }} {{ [1, 2, 3]|last }} {{ 'abc'|first }} [{{ []|first }}])", R"({})",
      R"(1 3 a [])"),
    C(R"({{ '12'|int + 1 }} {{ '12.7'|int }} {{ 'x'|int }} {{ 'x'|int(-1) }} {{ 3.9|int }} {{ '0x1A'|int(0, 16) }} {{ true|int }})",
      R"({})", R"(13 12 0 -1 3 26 1)"),
    C(R"({{ '3.5'|float }} {{ 'abc'|float }} {{ 2|float }} {{ none|float(1.5) }} {{ 5|string ~ 'x' }})",
      R"({})", R"(3.5 0.0 2.0 1.5 5x)"),
    C(R"({{ 'The quick brown fox jumps'|truncate(14) }}|{{ 'The quick brown fox jumps'|truncate(14, true) }}|{{ 'short'|truncate(10) }}|{{ 'abcdefghijklmnop'|truncate(10, end='!', leeway=0) }})",
      R"({})", R"(The quick...|The quick b...|short|abcdefghi!)"),
    C(R"({{ {'a': '<x>', 'b': [1, 2.5, none, true], 'c': "it's & more"}|tojson }})", R"({})",
      R"({"a": "\u003cx\u003e", "b": [1, 2.5, null, true], "c": "it\u0027s \u0026 more"})"),
    C(R"({{ "%.2f"|format(3.14159) }} {{ "%s-%d"|format('a', 5) }} [{{ "%5.1f%%"|format(12.345) }}] {{ "%03d"|format(7) }} {{ "%x"|format(255) }})",
      R"({})", R"(3.14 a-5 [ 12.3%] 007 ff)"),
    // Fixed point as the C formatter prints it: signs, ties of the binary value, a negative zero, a
    // number too long for a short buffer, and a width (which takes the formatter's own path).
    C(R"({{ "%.3f"|format(2.0005) }} {{ "%+.3f"|format(3) }} {{ "%+.3f"|format(-0.25) }} {{ "%.3f"|format(-0.0001) }} {{ "%.1f"|format(0.25) }} {{ "%.0f"|format(2.5) }} {{ "%.2f"|format(1e22) }} [{{ "%8.3f"|format(-1.5) }}] {{ "%.3f"|format(7) }})",
      R"({})", R"(2.001 +3.000 -0.250 -0.000 0.2 2 10000000000000000000000.00 [  -1.500] 7.000)"),
    C(R"({{ 'ab'|list }} {{ {'k': 1}|list }} {{ (1, 2)|list }})", R"({})",
      R"([&#39;a&#39;, &#39;b&#39;] [&#39;k&#39;] [1, 2])"),
    C(R"({{ [3, 1, 2]|sort|join }} {{ ['b', 'A', 'c']|sort|join }} {{ ['b', 'A', 'c']|sort(case_sensitive=true)|join }} {{ [3, 1, 2]|sort(reverse=true)|join }})",
      R"({})", R"(123 Abc Abc 321)"),
    C(R"({{ users|sort(attribute='age')|map(attribute='name')|join(',') }} {{ users|sort(attribute='name')|map(attribute='age')|join(',') }})",
      kUsers, R"(bob,Ann,Cy 30,25,41)"),
    C(R"({{ [1, 2, 3]|sum }} {{ users|sum(attribute='age') }} {{ [0.5, 0.25]|sum }} {{ []|sum }})", kUsers,
      R"(6 96 0.75 0)"),
    C(R"({{ users|selectattr('active')|map(attribute='name')|join(',') }} {{ users|rejectattr('active')|map(attribute='name')|join(',') }} {{ users|selectattr('age', 'equalto', 25)|map(attribute='name')|join }} {{ users|selectattr('age', '>', 26)|list|length }})",
      kUsers, R"(Ann,Cy bob bob 2)"),
    C(R"({{ [1, 2, 3, 4]|select('odd')|join }} {{ [1, 0, 2]|select|join }} {{ [1, 2, 3]|reject('even')|join }} {{ ['a', 'b']|map('upper')|join }})",
      R"({})", R"(13 12 13 AB)"),
    C(R"({% for k, v in {'b': 1, 'a': 2}|dictsort %}{{ k }}={{ v }};{% endfor %} {% for k, v in {'b': 1, 'a': 2}|dictsort(by='value') %}{{ k }}{% endfor %})",
      R"({})", R"(a=2;b=1; ba)"),
    C(R"({% for row in [1, 2, 3, 4, 5]|batch(2) %}{{ row|join }}|{% endfor %} {% for row in [1, 2, 3]|batch(2, 0) %}{{ row|join }}|{% endfor %})",
      R"({})", R"(12|34|5| 12|30|)"),
    C(R"({{ [3, 1, 2]|min }} {{ [3, 1, 2]|max }} {{ (users|max(attribute='age')).name }} {{ ['b', 'A']|min }})",
      kUsers, R"(1 3 Cy A)"),
    C(R"({{ 'one two  three'|wordcount }} {{ '<p>Hello <b>World</b>&amp;</p>'|striptags }})", R"({})",
      R"(3 Hello World&amp;)"),
    C(R"({{ 'a b/c&d'|urlencode }} {{ {'n': 1, 'q': 'x y'}|urlencode }})", R"({})",
      R"(a%20b/c%26d n=1&amp;q=x+y)"),
    C(R"({% for k, v in {'a': 1}|items %}{{ k }}{{ v }}{% endfor %} {{ [1, 2, 1]|unique|join }} {{ [1, 2]|reverse|join }} {{ 'abc'|reverse }})",
      R"({})", R"(a1 12 21 cba)"),
    C(R"({% for g in users|groupby('active') %}{{ g.grouper }}:{{ g.list|map(attribute='name')|join }};{% endfor %})",
      kUsers, R"(False:bob;True:AnnCy;)"),
    C(R"({{ 'x'|center(5) }}|{{ 'a\nb'|indent(2) }})", R"({})", "  x  |a\n  b"),
    C(R"({{ 'élan École'|upper }} {{ 'ПРИВЕТ мир'|title }} {{ 'ÉCOLE'|lower }} {{ 'été'|capitalize }} {{ 'ñ'|tojson }})",
      R"({})", R"(ÉLAN ÉCOLE Привет Мир école Été "\u00f1")"),
    // if / for
    C(R"({% if x == 1 %}one{% elif x == 2 %}two{% else %}many{% endif %})", R"({"x": 2})", R"(two)"),
    C(R"({% if x %}yes{% else %}no{% endif %}{% if [] %}L{% endif %}{% if {} %}D{% endif %}{% if 0.0 %}F{% endif %})",
      R"({"x": "0"})", R"(yes)"),
    C(R"({% for x in xs %}{{ loop.index }}{{ loop.index0 }}{{ loop.first }}{{ loop.last }}{{ loop.length }}{{ loop.revindex }} {% endfor %})",
      R"({"xs": ["a", "b"]})", R"(10TrueFalse22 21FalseTrue21 )"),
    C(R"({% for x in xs %}{{ x }}{% else %}empty{% endfor %})", R"({"xs": []})", R"(empty)"),
    C(R"({% for x in missing %}{{ x }}{% else %}empty{% endfor %})", R"({})", R"(empty)"),
    C(R"({% for k in d %}{{ k }}{% endfor %} {% for k, v in d.items() %}{{ k }}:{{ v }} {% endfor %})",
      R"({"d": {"a": 1, "b": 2}})", R"(ab a:1 b:2 )"),
    C(R"({% for a, b in [[1, 2], [3, 4]] %}{{ a + b }},{% endfor %} {% for (a, b) in pairs %}{{ a }}{{ b }}{% endfor %})",
      R"({"pairs": [["x", "y"]]})", R"(3,7, xy)"),
    C(R"({% for x in xs if x > 1 %}{{ x }}/{{ loop.length }} {% endfor %})", R"({"xs": [1, 2, 3]})",
      R"(2/2 3/2 )"),
    C(R"({% for x in xs %}{{ loop.cycle('odd', 'even') }} {% endfor %})", R"({"xs": [1, 2, 3]})",
      R"(odd even odd )"),
    C(R"({% for a in [1, 2] %}{% set outer = loop %}{% for b in [1, 2] %}{{ outer.index }}{{ loop.index }} {% endfor %}{% endfor %})",
      R"({})", R"(11 12 21 22 )"),
    C(R"({% for i in range(3) %}{{ i }}{% endfor %} {{ range(1, 10, 3)|list }} {{ range(3, 0, -1)|list }})",
      R"({})", R"(012 [1, 4, 7] [3, 2, 1])"),
    C(R"({% for c in 'ab' %}[{{ c }}]{% endfor %})", R"({})", R"([a][b])"),
    // set, namespace, with
    C(R"({% set x = 5 %}{{ x * 2 }} {% set a, b = 1, 2 %}{{ a }}{{ b }})", R"({})", R"(10 12)"),
    C(R"({% set x = 1 %}{% for i in [1] %}{% set x = 2 %}{{ x }}{% endfor %}{{ x }})", R"({})", R"(21)"),
    C(R"({% set ns = namespace(total=0) %}{% for i in [1, 2, 3] %}{% set ns.total = ns.total + i %}{% endfor %}{{ ns.total }})",
      R"({})", R"(6)"),
    C(R"({% set html %}<b>{{ '<' }}</b>{% endset %}{{ html }} {% set up | upper %}abc{% endset %}{{ up }})",
      R"({})", R"(<b>&lt;</b> ABC)"),
    C(R"({% with a = 1, b = 'x' %}{{ a }}{{ b }}{% endwith %}[{{ a }}])", R"({})", R"(1x[])"),
    C(R"({% filter upper %}shout {{ 'it' }}{% endfilter %})", R"({})", R"(SHOUT IT)"),
    // comments, whitespace control, raw
    C(R"(a{# a comment {{ x }} #}b)", R"({})", R"(ab)"),
    C("a  {%- if true -%}  b  {%- endif -%}  c", R"({})", R"(abc)"),
    C("[ {{- ' x ' -}} ] {#- c -#} !", R"({})", R"([ x ]!)"),
    C("<ul>\n{% for x in xs %}\n  <li>{{ x }}</li>\n{% endfor %}\n</ul>\n", R"({"xs": [1, 2]})",
      "<ul>\n\n  <li>1</li>\n\n  <li>2</li>\n\n</ul>"),
    C("<ul>\n{%- for x in xs %}\n  <li>{{ x }}</li>\n{%- endfor %}\n</ul>", R"({"xs": [1, 2]})",
      "<ul>\n  <li>1</li>\n  <li>2</li>\n</ul>"),
    C(R"({% raw %}{{ x }}{% if %}{% endraw %})", R"({"x": 1})", R"({{ x }}{% if %})"),
    C(R"(a {%+ if true +%} b {% endif %}|{%- raw -%} {{ x }} {%- endraw -%} |)", R"({})",
      R"(a  b |{{ x }}|)"),
    // macros and call blocks
    C(R"({% macro greet(name, greeting='Hello') %}{{ greeting }}, {{ name }}!{% endmacro %}{{ greet('Ann') }} {{ greet('Bob', greeting='Hi') }} {{ greet(greeting='Yo', name='Cy') }})",
      R"({})", R"(Hello, Ann! Hi, Bob! Yo, Cy!)"),
    C(R"({% macro b(x) %}<b>{{ x }}</b>{% endmacro %}{{ b('<i>') }}|{{ b('x')|upper }})", R"({})",
      R"(<b>&lt;i&gt;</b>|<B>X</B>)"),
    C(R"({% macro m(a) %}{{ a }}{{ varargs|join }}{{ kwargs.k }}{% endmacro %}{{ m(1, 2, 3, k=4) }})",
      R"({})", R"(1234)"),
    C(R"({% macro box(cls) %}<div class="{{ cls }}">{{ caller() }}</div>{% endmacro %}{% call box('x') %}in {{ 1 + 1 }}{% endcall %})",
      R"({})", R"(<div class="x">in 2</div>)"),
    C(R"({% macro list(xs) %}{% for x in xs %}{{ caller(x) }}{% endfor %}{% endmacro %}{% call(item) list([1, 2]) %}<{{ item }}>{% endcall %})",
      R"({})", R"(<1><2>)"),
    C(R"({% macro fact(n) %}{% if n <= 1 %}1{% else %}{{ n * fact(n - 1)|int }}{% endif %}{% endmacro %}{{ fact(5) }})",
      R"({})", R"(120)"),
    // methods on values
    C(R"({{ 'Hello'.upper() }} [{{ ' x '.strip() }}] {{ 'abc'.startswith('ab') }} {{ 'abc'.endswith('x') }} {{ 'a,b'.split(',')|join('|') }} {{ 'a b  c'.split()|length }})",
      R"({})", R"(HELLO [x] True False a|b 3)"),
    C(R"({{ '{} and {}'.format('a', 'b') }} {{ '{0}{0}'.format('x') }} {{ '{n:.2f}'.format(n=2.5) }} {{ '{:,.2f}'.format(1234567.891) }} {{ 'x'.replace('x', 'y') }})",
      R"({})", R"(a and b xx 2.50 1,234,567.89 y)"),
    C(R"({{ d.get('a') }} {{ d.get('zz', 'none') }} {{ d.get('zz') }} {{ d.keys()|list|join }} {{ d.values()|sum }} {{ d.items()|list|length }})",
      R"({"d": {"a": 1, "b": 2}})", R"(1 none None ab 3 2)"),
    C(R"({{ ', '.join(['a', 'b']) }} {{ 'Ab'.lower() }} {{ 'abc'.title() }} {{ 'xyx'.count('x') }})", R"({})",
      R"(a, b ab Abc 2)"),
};

class Syntax : public ::testing::TestWithParam<Case> {};

TEST_P(Syntax, RendersAsJinja) {
  const Case& c = GetParam();
  // A new Environment per row keeps one row's state from reaching another.
  Environment env;
  EXPECT_EQ(env.render_string(c.source, Json::parse(c.context)), c.expected) << "source: " << c.source;
}

INSTANTIATE_TEST_SUITE_P(Table, Syntax, ::testing::ValuesIn(kSyntax),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // GoogleTest names may hold only letters, digits and underscores and
                           // must be unique, so the template source cannot serve as a name. The
                           // index starts at 0 and follows the row's position: inserting a row
                           // renames the cases after it. The failure message prints the source to
                           // identify the row.
                           return "case" + std::to_string(info.index);
                         });

// Where the engine is deliberately more lenient than Jinja (which raises in these cases).
TEST(Lenient, UndefinedChainsAndNoneLoops) {
  Environment env;
  // a is an empty object, so a.b is undefined, and so is everything looked up on it. The whole
  // chain prints as nothing instead of raising an error at the second step.
  EXPECT_EQ(env.render_string("[{{ a.b.c }}{{ a.b['c'].d }}{{ missing.x.y }}]", Json{{"a", Json::object()}}),
            "[]");
  // Looping over a null value acts like looping over an empty list, so the else branch runs.
  EXPECT_EQ(env.render_string("{% for x in n %}{{ x }}{% else %}none{% endfor %}", Json{{"n", nullptr}}),
            "none");
  // An included template sees the includer's loop.
  env.add_template("i.html", "{{ loop.index }}");
  // The string is walked character by character, giving two passes whose loop.index values join to
  // "12".
  EXPECT_EQ(env.render_string("{% for x in 'ab' %}{% include 'i.html' %}{% endfor %}", Json::object()), "12");
}

// JSON objects keep their keys sorted (nlohmann::json), so loops over a mapping go in key order.
TEST(Lenient, MappingsIterateInKeyOrder) {
  Environment env;
  // The nested braces build an object, because nlohmann::json treats a list of two-element lists
  // that start with a string as key and value pairs. Here b is inserted before a, yet a is printed
  // first.
  EXPECT_EQ(env.render_string("{% for k, v in d.items() %}{{ k }}{{ v }}{% endfor %}",
                              Json{{"d", {{"b", 2}, {"a", 1}}}}),
            "a1b2");
}

TEST(Numbers, PrintLikePython) {
  Environment env;
  // The values sit on both sides of a change of notation: 1e15 is still written out in full with a
  // trailing ".0", while 1e16 switches to an exponent. Negative zero keeps its sign, and 2.0 / 3.0
  // prints the shortest digits that read back as the same double.
  const std::pair<double, const char*> cases[] = {{5.0, "5.0"},
                                                  {0.1, "0.1"},
                                                  {1e-05, "1e-05"},
                                                  {1e16, "1e+16"},
                                                  {1.5e300, "1.5e+300"},
                                                  {-0.0, "-0.0"},
                                                  {123.456, "123.456"},
                                                  {1e15, "1000000000000000.0"},
                                                  {2.0 / 3.0, "0.6666666666666666"}};
  for (const auto& [d, text] : cases) EXPECT_EQ(env.render_string("{{ x }}", Json{{"x", d}}), text) << d;
  // 18446744073709551615 is 2^64 - 1, which does not fit a signed 64-bit integer, so unsigned
  // values need a path of their own to print exactly.
  EXPECT_EQ(env.render_string("{{ x }} {{ y }}", Json{{"x", -42}, {"y", 18446744073709551615ull}}),
            "-42 18446744073709551615");
}

// ---- the 64-bit limits -----------------------------------------------------------------------------
// Values from synced rows and forms reach templates: near the limits an operation answers exactly or
// raises the engine's error for that template, never a trap or an unbounded allocation.

Json limits_context() {
  // Built in code rather than parsed because JSON text has no way to write NaN. min and max are
  // the ends of the signed range, huge fits only an unsigned 64-bit integer, and big is a double
  // far beyond both.
  return Json{{"min", std::numeric_limits<std::int64_t>::min()},
              {"max", std::numeric_limits<std::int64_t>::max()},
              {"huge", 18446744073709551615ull},
              {"big", 1e30},
              {"nan", std::numeric_limits<double>::quiet_NaN()}};
}

// The exact result of each integer operation here lies outside the signed range or asks for far
// too much memory. min // -1 would be 2^63, one more than max, and the plain C++ division is
// undefined for it. 'ab' * 2**62 would need 2^63 bytes, so the size has to be checked before
// anything is allocated. max|round(-1) would round up to 9223372036854775810.
TEST(Limits, OverflowRaisesTheEnginesError) {
  const std::pair<const char*, const char*> cases[] = {
      {"{{ min // -1 }}", "integer overflow in '//'"},
      {"{{ -min }}", "integer overflow in unary -"},
      {"{{ 'ab' * 2**62 }}", "repetition too large"},
      {"{{ [1, 2] * max }}", "repetition too large"},
      {"{{ min|abs }}", "integer overflow in abs()"},
      {"{{ max|round(-1) }}", "cannot convert float"},
      {"{{ '%d'|format(big) }}", "cannot convert float"},
      {"{{ '%d' % nan }}", "cannot convert float"},
      {"{{ '%i' % huge }}", "too large"},
      {"{{ range(huge) }}", "too large"},
      {"{{ range(0, max) }}", "range() too large"},
  };
  Environment env;
  for (const auto& [source, message] : cases) {
    SCOPED_TRACE(source);
    try {
      env.render_string(source, limits_context());
      // Reached only if rendering succeeded. ADD_FAILURE() records that and lets the loop go on
      // with the next row, where FAIL() would end the test.
      ADD_FAILURE() << "no error";
    } catch (const TemplateError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
      EXPECT_EQ(e.line(), 1);
    }
  }
}

// These inputs lie next to the ones that raise, but have an exact answer. min % -1 is 0 although
// min // -1 overflows, so the remainder cannot be worked out through the plain C++ operators. In
// range(max - 1, max, max) the step after the first element would overflow, so the end must be
// found without computing it. The same holds for slices: 'abcdef'[::max] takes "a" and stops.
TEST(Limits, ExactAnswersNearTheLimits) {
  // A negative repeat count gives an empty result, and so does repeating something empty, even max
  // times. Conversions with the int filter fall back to the default: 0 for big and nan, or the
  // given -1 for '1e30'. 9007199254740993 is 2^53 + 1, which a double cannot hold, so '%d' must
  // format integers without passing through one. A float is cut toward zero, so -2.7 becomes -2.
  const std::pair<const char*, const char*> cases[] = {
      {"{{ min % -1 }} {{ 7 // -1 }} {{ -7 // 2 }} {{ -7 % 3 }}", "0 -7 -4 2"},
      {"{{ range(max - 2, max)|list }}", "[9223372036854775805, 9223372036854775806]"},
      {"{{ range(max - 1, max, max)|list }}", "[9223372036854775806]"},
      {"{{ range(min + 1, min, -3)|list }}", "[-9223372036854775807]"},
      {"{{ 'abcdef'[::max] }} {{ 'abcdef'[::min] }} {{ [1, 2, 3][1::max] }}", "a f [2]"},
      {"{{ [1, 2, 3][min:max] }} {{ [1, 2, 3][max:min:-1] }}", "[1, 2, 3] [3, 2, 1]"},
      {"[{{ '' * max }}] {{ [] * max }} [{{ 'ab' * min }}]", "[] [] []"},
      {"{{ big|int }} {{ nan|int }} {{ '1e30'|int(-1) }} {{ 'inf'|int }} {{ 1.9|int }}", "0 0 -1 0 1"},
      {"{{ '-9223372036854775808'|int }}", "-9223372036854775808"},
      {"{{ '%d'|format(9007199254740993) }} {{ '%d' % -2.7 }}", "9007199254740993 -2"},
      {"{{ '%x' % min }} {{ '%o' % -8 }}", "-8000000000000000 -10"},
      {"{{ 'abcdefgh'|truncate(5, leeway=max) }}", "abcdefgh"},
      {"{{ max|abs }} {{ min + 0 }}", "9223372036854775807 -9223372036854775808"},
  };
  Environment env;
  for (const auto& [source, expected] : cases) {
    SCOPED_TRACE(source);
    EXPECT_EQ(env.render_string(source, limits_context()), expected);
  }
}

// ---- errors ------------------------------------------------------------------------------------------

struct ErrorCase {
  const char* source;
  const char* message;  // a substring of what()
  // Counted from 1, and the line of the construct that failed: a newline ahead of the tag moves it
  // to 2.
  int line;
};

// Rows mix errors found while parsing, such as an unknown tag, with those raised while rendering,
// such as a division by zero; both must carry a line. The context holds just s, a string, which
// separates calling a value that is not callable from calling a name that is undefined. An
// undefined name may be printed, but calling it or adding to it is an error. The macro that calls
// itself must stop at a depth of 64.
const ErrorCase kErrors[] = {
    {"{% if x %}", "unexpected end of template, expected 'elif' or 'else' or 'endif'", 1},
    {"line1\n{{ x | nofilter }}", "no filter named 'nofilter'", 2},
    {"{% foo %}", "unknown tag 'foo'", 1},
    {"a\n{% endif %}", "unexpected 'endif'", 2},
    {"\n\n{{ x( }}", "unexpected '}', expected ')'", 3},
    {"{{ nofunc() }}", "'nofunc' is undefined", 1},
    {"{{ s() }}", "'s' is not callable", 1},
    {"x\n\n{% include 'missing.html' %}", "template 'missing.html' not found", 3},
    {"{{ 1 / 0 }}", "division by zero", 1},
    {"\n{{ boom() }}", "in boom(): kaboom", 2},
    {"{{ 1 }}\n{{ s|explode }}", "filter 'explode': bad input", 2},
    {"{{ 'a' < 1 }}", "'<' not supported between instances of 'str' and 'int'", 1},
    {"{{ 'unclosed }}", "unterminated string", 1},
    {"ok\n{# never closed", "unclosed comment", 2},
    {"{{ x }", "unexpected '}'", 1},
    {"{% for x in [1] %}\n{{ x.y() }}{% endfor %}", "'y' is undefined", 2},
    {"{{ nothing + 1 }}", "'nothing' is undefined", 1},
    {"{% block a %}{% endblock %}\n{% block a %}{% endblock %}", "block 'a' defined twice", 2},
    {"{% macro m() %}{{ m() }}{% endmacro %}{{ m() }}", "maximum template recursion depth (64) exceeded", 1},
    {"{{ super() }}", "super() used outside a block", 1},
    {"{{ x is nosuchtest }}", "no test named 'nosuchtest'", 1},
    {"{% for a, b in [1] %}{% endfor %}", "cannot unpack", 1},
    {"{{ 5|length }}", "has no len()", 1},
    {"{{ '%d'|format('x') }}", "a real number is required", 1},
    {"{% set x.y = 1 %}", "non-namespace", 1},
    {"{% extends 'nowhere.html' %}", "template 'nowhere.html' not found", 1},
    {"{{ 'x'|center(10000000) }}", "width too large", 1},
    {"{{ '%999999999s'|format('x') }}", "too large", 1},
};

TEST(Errors, NameTheTemplateAndLine) {
  Environment env;
  // A foreign exception thrown by registered code must come out as a TemplateError that names the
  // function or filter and keeps the original text: "in boom(): kaboom" and "filter 'explode': bad
  // input". Two different standard exception types are thrown to show that.
  env.add_global("boom", [](const CallArgs&) -> Value { throw std::runtime_error("kaboom"); });
  env.add_filter("explode",
                 [](const Value&, const CallArgs&) -> Value { throw std::invalid_argument("bad input"); });
  for (const auto& c : kErrors) {
    SCOPED_TRACE(c.source);
    try {
      // s is the only context value, so the other names in the table are undefined unless the test
      // registers them or the source sets them.
      env.render_string(c.source, Json{{"s", "text"}});
      ADD_FAILURE() << "no error";
    } catch (const TemplateError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(e.line(), c.line) << e.what();
      EXPECT_EQ(e.template_name(), "<string>");
      EXPECT_EQ(std::string(e.what()).rfind("<string>:" + std::to_string(c.line) + ": ", 0), 0u) << e.what();
    }
  }
}

TEST(Errors, DeepNestingIsRefused) {
  Environment env;
  // The 500 parentheses are balanced and the expression is valid, so depth is the one thing wrong
  // with it. The engine has to answer with an error instead of recursing until the stack runs out.
  std::string src = "{{ " + std::string(500, '(') + "1" + std::string(500, ')') + " }}";
  try {
    env.render_string(src, Json::object());
    FAIL();
  } catch (const TemplateError& e) {
    EXPECT_NE(std::string(e.what()).find("nested too deeply"), std::string::npos);
  }
}

TEST(Errors, NeverQuoteTheSource) {
  Environment env;
  std::string secret(200, 'S');
  for (std::string src : {"{{ " + secret + "( }}", "{{ " + secret + "() }}", "{% " + secret + " %}",
                          "{{ x|" + secret + " }}", "{% include '" + secret + "' %}"}) {
    try {
      env.render_string(src, Json::object());
      ADD_FAILURE() << src;
    } catch (const TemplateError& e) {
      // Messages may quote a name, but not at full length: 90 letters in a row from the 200-letter
      // name count as a leak. The five sources put that name where messages usually quote one: as
      // an undefined name, a called function, a tag, a filter and an included template.
      EXPECT_EQ(std::string(e.what()).find(secret.substr(0, 90)), std::string::npos) << e.what();
    }
  }
}

TEST(Errors, IncludeChainReportsTheInnerTemplate) {
  Environment env;
  env.add_template("page.html", "<p>\n{% include 'row.html' %}</p>");
  env.add_template("row.html", "a\nb\n{{ x|nope }}");
  try {
    env.render("page.html", Json::object());
    FAIL();
  } catch (const TemplateError& e) {
    EXPECT_EQ(e.template_name(), "row.html");
    EXPECT_EQ(e.line(), 3);
    EXPECT_STREQ(e.what(), "row.html:3: no filter named 'nope'");
  }
  try {
    env.render("missing.html", Json::object());
    FAIL();
  } catch (const TemplateError& e) {
    // With no template there is no line to point at, so the line is 0. A missing include differs:
    // it is reported at the line of the include tag.
    EXPECT_STREQ(e.what(), "missing.html:0: template not found");
  }
}

TEST(Errors, SyntaxErrorInNamedTemplate) {
  Environment env;
  // Adding the broken source must succeed, since this call stands outside the try block. The
  // syntax error appears when the template is rendered, under the template's own name and with the
  // line of the incomplete tag.
  env.add_template("bad.html", "ok\n{% for %}");
  try {
    env.render("bad.html", Json::object());
    FAIL();
  } catch (const TemplateError& e) {
    EXPECT_EQ(e.template_name(), "bad.html");
    EXPECT_EQ(e.line(), 2);
  }
}

// Neither cycle can be seen in a single template: loop.html includes itself at run time, while
// a.html and b.html extend each other. Both have to end in a TemplateError through the depth limit
// instead of exhausting the stack.
TEST(Errors, RecursionThroughIncludesAndExtends) {
  Environment env;
  env.add_template("loop.html", "x{% include 'loop.html' %}");
  env.add_template("a.html", "{% extends 'b.html' %}");
  env.add_template("b.html", "{% extends 'a.html' %}");
  EXPECT_THROW(env.render("loop.html", Json::object()), TemplateError);
  try {
    env.render("a.html", Json::object());
    FAIL();
  } catch (const TemplateError& e) {
    EXPECT_NE(std::string(e.what()).find("recursion depth"), std::string::npos) << e.what();
  }
}

// ---- inheritance, includes, macros, imports --------------------------------------------------------

class Composition : public ::testing::Test {
 protected:
  // Every test in this fixture starts from the same templates. In child.html the set tag stands
  // outside the blocks and must still take effect, while the loose text beside it must not be
  // printed. grandchild.html leaves the title to its parent and calls super() twice in the footer,
  // so a result kept from the first call must not be lost or doubled.
  void SetUp() override {
    env.add_template("base.html",
                     "<title>{% block title %}Site{% endblock %}</title>"
                     "<main>{% block content %}{% endblock %}</main>{% block footer %}(c){% endblock %}");
    env.add_template("child.html",
                     "{% extends \"base.html\" %}{% set who = 'child' %}ignored text"
                     "{% block title %}{{ super() }} - Page{% endblock %}"
                     "{% block content %}Hello {{ name }} from {{ who }}{% endblock %}ignored");
    env.add_template("grandchild.html",
                     "{% extends 'child.html' %}{% block content %}[{{ super() }}]{% endblock %}"
                     "{% block footer %}{{ super() }}{{ super() }}{% endblock %}");
    // item is not a parameter here; it has to come from the scope of whichever template includes
    // this one.
    env.add_template("row.html", "<li>{{ item }}</li>");
    env.add_template("list.html", "<ul>{% for item in items %}{% include 'row.html' %}{% endfor %}</ul>");
    // The macros differ in what they need from outside. money and link use just their arguments,
    // twice calls money and so needs the other macros of its own module, and site_name reads a
    // variable that only the importing page can supply. version is a plain value, to show that a
    // module exports those as well.
    env.add_template("macros.html",
                     "{% macro money(x) %}{{ '%.2f'|format(x) }}{% endmacro %}"
                     "{% macro link(url, text='go') %}<a href=\"{{ url }}\">{{ text }}</a>{% endmacro %}"
                     "{% macro site_name() %}{{ site }}{% endmacro %}"
                     "{% macro twice(x) %}{{ money(x * 2) }}{% endmacro %}{% set version = 3 %}");
  }
  Environment env;
};

TEST_F(Composition, ExtendsWithSuperOverSeveralLevels) {
  EXPECT_EQ(env.render("child.html", Json{{"name", "Ann"}}),
            "<title>Site - Page</title><main>Hello Ann from child</main>(c)");
  // The content block wraps the result of super() in brackets, and that inner text is child.html's
  // block, still seeing the value of who that child.html set. The title is resolved over two
  // levels, Site from the base and " - Page" from the child. The footer skips child.html, which
  // does not define it, and prints the base's text twice.
  EXPECT_EQ(env.render("grandchild.html", Json{{"name", "Ann"}}),
            "<title>Site - Page</title><main>[Hello Ann from child]</main>(c)(c)");
  EXPECT_EQ(env.render("base.html", Json::object()), "<title>Site</title><main></main>(c)");
}

TEST_F(Composition, IncludeSharesTheContextAndLoop) {
  // Each pass binds item anew and the included row sees it. Escaping applies inside the included
  // template too, so "<b>" comes out as text.
  EXPECT_EQ(env.render("list.html", Json{{"items", {"a", "<b>"}}}), "<ul><li>a</li><li>&lt;b&gt;</li></ul>");
  EXPECT_EQ(env.render_string("{% include 'nope.html' ignore missing %}ok", Json::object()), "ok");
  // Given a list, the engine uses the first template that exists, so the missing name is passed
  // over without an error.
  EXPECT_EQ(env.render_string("{% include ['nope.html', 'row.html'] %}", Json{{"item", 1}}), "<li>1</li>");
  // Without context, neither the item set in the page nor the one passed in from C++ reaches the
  // included template, so the list entry stays empty.
  EXPECT_EQ(
      env.render_string("{% set item = 'x' %}{% include 'row.html' without context %}", Json{{"item", 1}}),
      "<li></li>");
}

TEST_F(Composition, ImportAndFromImport) {
  // twice(1.25) calls money(2.5) inside the module and prints 2.50. The ampersand in the link is
  // escaped because the argument is ordinary text, while the markup written in the macro itself is
  // kept.
  EXPECT_EQ(env.render_string("{% import 'macros.html' as m %}{{ m.money(3) }} {{ m.link('/x?a=1&b=2') }} "
                              "{{ m.twice(1.25) }} {{ m.version }}",
                              Json::object()),
            "3.00 <a href=\"/x?a=1&amp;b=2\">go</a> 2.50 3");
  EXPECT_EQ(env.render_string(
                "{% from 'macros.html' import money, link as l %}{{ money(1.5) }}{{ l('/', text='<home>') }}",
                Json::object()),
            "1.50<a href=\"/\">&lt;home&gt;</a>");
  // Like Jinja, an import does not see the page's context unless asked to.
  EXPECT_EQ(env.render_string("{% import 'macros.html' as m %}[{{ m.site_name() }}]", Json{{"site", "S"}}),
            "[]");
  EXPECT_EQ(env.render_string("{% import 'macros.html' as m with context %}[{{ m.site_name() }}]",
                              Json{{"site", "S"}}),
            "[S]");
  // Importing a name the module does not define is an error at once, not an undefined value that
  // fails on first use.
  EXPECT_THROW(env.render_string("{% from 'macros.html' import nothing %}", Json::object()), TemplateError);
}

TEST_F(Composition, ChildUsesImportedMacrosInBlocks) {
  // The import stands outside the block, where a child template prints nothing, but the name it
  // binds must still be visible inside the block. The integer 1 and the double 2.5 both go through
  // the same two-decimal format.
  env.add_template("priced.html",
                   "{% extends 'base.html' %}{% import 'macros.html' as m %}"
                   "{% block content %}{% for p in prices %}{{ m.money(p) }};{% endfor %}{% endblock %}");
  EXPECT_EQ(env.render("priced.html", Json{{"prices", {1, 2.5}}}),
            "<title>Site</title><main>1.00;2.50;</main>(c)");
}

// Each row as Jinja renders it: (templates, the one rendered, context, output).
TEST(Inheritance, NestedBlocksIncludesAndModulesAsJinja) {
  struct Row {
    // Pairs of name and source, all added before rendering. The last pair's source labels a
    // failure, which is why the row's most specific template comes last.
    std::vector<std::pair<std::string, std::string>> templates;
    const char* main;
    Json context;
    const char* expected;
  };
  // In the first row the child overrides just the inner block y, so the base still prints "bx"
  // around it and super() adds "by", giving "AbxcybyZ". In the third, c defines no block, so
  // super() in d has to reach past it to b. A set tag in a child is visible to the parent's
  // layout, but one in an included template does not leak back out. Macros look names up when
  // called, so they may use a macro or a variable that is defined after them.
  const Row rows[] = {
      {{{"b", "A{% block x %}bx{% block y %}by{% endblock %}{% endblock %}Z"},
        {"c", "{% extends 'b' %}{% block y %}cy{{ super() }}{% endblock %}"}},
       "c",
       Json::object(),
       "AbxcybyZ"},
      {{{"b", "A{% block x %}bx{% block y %}by{% endblock %}{% endblock %}Z"},
        {"c", "{% extends 'b' %}{% block x %}cx{% block y %}inner{% endblock %}{% endblock %}"}},
       "c",
       Json::object(),
       "AcxinnerZ"},
      {{{"b", "{% block a %}base{% endblock %}"},
        {"c", "{% extends 'b' %}"},
        {"d", "{% extends 'c' %}{% block a %}d{{ super() }}{% endblock %}"}},
       "d",
       Json::object(),
       "dbase"},
      {{{"b", "{{ title }}|{% block a %}{% endblock %}"},
        {"c", "{% extends 'b' %}{% set title = 'T' %}{% block a %}{{ title }}{% endblock %}"}},
       "c",
       Json::object(),
       "T|T"},
      {{{"p", "{% extends layout %}{% block a %}x{% endblock %}"}, {"l", "[{% block a %}{% endblock %}]"}},
       "p",
       Json{{"layout", "l"}},
       "[x]"},
      {{{"i", "{% set y = 5 %}{{ x }}"}, {"p", "{% set x = 1 %}{% include 'i' %}[{{ y }}]"}},
       "p",
       Json::object(),
       "1[]"},
      {{{"m", "{% macro a() %}A{{ b() }}{% endmacro %}{% macro b() %}B{% endmacro %}"},
        {"p", "{% import 'm' as m %}{{ m.a() }}"}},
       "p",
       Json::object(),
       "AB"},
      {{{"m", "{% macro f(a) %}{{ a }}{{ g }}{% endmacro %}{% set g = 'G' %}"},
        {"p", "{% from 'm' import f %}{{ f(1) }}"}},
       "p",
       Json::object(),
       "1G"},
      {{{"p",
         "{% macro input(name, value='', type='text') -%}\n  <input type=\"{{ type }}\" name=\"{{ name }}\" "
         "value=\"{{ value|e }}\">\n{%- endmacro %}\n{{ input('q', '<x>') }}"}},
       "p",
       Json::object(),
       "\n<input type=\"text\" name=\"q\" value=\"&lt;x&gt;\">"},
  };
  for (const auto& row : rows) {
    // Rows reuse short names such as "b" and "p" for different sources, so they cannot share an
    // Environment.
    Environment env;
    for (const auto& [name, source] : row.templates) env.add_template(name, source);
    EXPECT_EQ(env.render(row.main, row.context), row.expected) << row.templates.back().second;
  }
}

TEST_F(Composition, AddTemplateReplacesTheCachedOne) {
  env.add_template("t.html", "one");
  // Rendering once makes the engine load the first version, so the second half would fail if a
  // parsed copy outlived the replacement.
  EXPECT_EQ(env.render("t.html", Json::object()), "one");
  env.add_template("t.html", "two");
  EXPECT_EQ(env.render("t.html", Json::object()), "two");
}

// ---- filters and globals registered from C++ ----------------------------------------------------------

TEST(Registration, FiltersAndGlobals) {
  Environment env;
  env.add_filter("currency", [](const Value& v, const CallArgs& args) {
    // Looks the argument up by position and by name; a null result means the template gave no
    // symbol, and the dollar sign is used.
    const Value* sym = args.get(0, "symbol");
    char buf[64];
    // An undefined value is not a number here and so counts as 0.0, which is why {{
    // missing|currency }} prints "$0.00" rather than raising an error.
    std::snprintf(buf, sizeof buf, "%.2f", v.json().is_number() ? v.json().get<double>() : 0.0);
    return Value((sym ? sym->to_string() : std::string("$")) + buf);
  });
  env.add_global("url_for", [](const CallArgs& args) {
    // at(0) throws if the template passes no positional argument. Named arguments are appended as
    // path parts, so id=3 becomes "/id=3".
    std::string url = "/" + args.positional.at(0).to_string();
    for (const auto& [k, v] : args.named) url += "/" + k + "=" + v.to_string();
    return Value(url);
  });
  // Two plain strings in braces make a JSON array, not an object, so the template can loop over
  // them. Their text is still escaped on output, whereas icon returns its markup through
  // Value::safe() and is printed unchanged.
  env.add_global("get_flashed_messages", [](const CallArgs&) { return Value(Json{"saved", "<ok>"}); });
  env.add_global("icon", [](const CallArgs&) { return Value::safe("<i class=\"bi\"></i>"); });
  EXPECT_EQ(env.render_string("{{ 3.5|currency }} {{ x|currency(symbol='€') }} {{ missing|currency }}",
                              Json{{"x", 2}}),
            "$3.50 €2.00 $0.00");
  EXPECT_EQ(env.render_string("{{ url_for('pos.pos_page', id=3) }}", Json::object()), "/pos.pos_page/id=3");
  EXPECT_EQ(env.render_string("{% for m in get_flashed_messages() %}{{ m }};{% endfor %}{{ icon() }}",
                              Json::object()),
            "saved;&lt;ok&gt;;<i class=\"bi\"></i>");
  // A registered filter replaces a built-in one; a context value shadows a global.
  env.add_filter("upper", [](const Value&, const CallArgs&) { return Value("UP"); });
  EXPECT_EQ(env.render_string("{{ 'a'|upper }}", Json::object()), "UP");
  // The context value 1 hides the global function of the same name, and a number cannot be called.
  EXPECT_THROW(env.render_string("{{ url_for('x') }}", Json{{"url_for", 1}}), TemplateError);
}

TEST(ValueApi, SafeBorrowedAndText) {
  Json big = {{"a", {1, 2}}};
  Value b = Value::borrowed(big);
  // Comparing addresses shows that a borrowed Value refers to the caller's object instead of
  // holding a copy, so that object must outlive the Value.
  EXPECT_EQ(&b.json(), &big);
  EXPECT_FALSE(b.is_undefined());
  EXPECT_TRUE(Value().is_undefined());
  EXPECT_FALSE(Value().truthy());
  EXPECT_TRUE(Value::safe("<b>").is_safe());
  EXPECT_EQ(Value(Json(2.0)).to_string(), "2.0");
  EXPECT_EQ(Value(Json(true)).to_string(), "True");
  // Text form follows Python: single quotes around strings, a capital in True, and ".0" kept on a
  // whole double.
  EXPECT_EQ(Value(big).to_string(), "{'a': [1, 2]}");
  CallArgs args{{Value(1)}, {{"k", Value("v")}}};
  ASSERT_NE(args.find("k"), nullptr);
  EXPECT_EQ(args.find("k")->to_string(), "v");
  // Position 0 is filled, so the value is found there even though no argument is named x. Position
  // 1 is not filled, so the next lookup falls back to the name k.
  EXPECT_EQ(args.get(0, "x")->to_string(), "1");
  EXPECT_EQ(args.get(1, "k")->to_string(), "v");
  EXPECT_EQ(args.find("nope"), nullptr);
}

// ---- folder loading -------------------------------------------------------------------------------------

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random number and the process id together keep test runs that overlap in time from sharing
    // a folder.
    root = std::filesystem::temp_directory_path() /
           ("kov_tmpl_" + std::to_string(std::random_device{}()) + "_" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "templates" / "pages");
    // Lies beside the templates folder, not in it. The file really exists, so a refusal to load it
    // comes from the rule on names and not from a failed open.
    write(root / "secret.txt", "SECRET");
    write(root / "templates" / "base.html", "[{% block body %}{% endblock %}]");
    write(root / "templates" / "pages" / "child.html",
          "{% extends 'base.html' %}{% block body %}{% include 'pages/part.html' %}{% endblock %}\n");
    write(root / "templates" / "pages" / "part.html", "part {{ n }}");
    // This template is inside the folder and loads normally; what it includes is not.
    write(root / "templates" / "escape.html", "{% include '../secret.txt' %}");
  }
  // Removes the whole tree, including files that a test wrote after SetUp().
  void TearDown() override { std::filesystem::remove_all(root); }
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the next line runs. An existing file is overwritten.
  static void write(const std::filesystem::path& p, const std::string& s) { std::ofstream(p) << s; }
  std::filesystem::path root;
};

// The file changes on disk between two renders, yet the second still prints the old text with the
// new n: the parsed template is cached, not its output. Replacing the part in memory takes effect
// although pages/child.html was loaded from disk earlier, so includes are looked up by name at
// each render.
TEST_F(Folder, LoadsOnFirstUseAndCaches) {
  Environment env(root / "templates");
  EXPECT_EQ(env.render("pages/child.html", Json{{"n", 1}}), "[part 1]");
  write(root / "templates" / "pages" / "part.html", "changed");
  EXPECT_EQ(env.render("pages/child.html", Json{{"n", 2}}), "[part 2]");  // parsed once
  env.add_template("pages/part.html", "memory");                          // in-memory wins
  EXPECT_EQ(env.render("pages/child.html", Json::object()), "[memory]");
}

TEST_F(Folder, RefusesNamesThatLeaveTheFolder) {
  Environment env(root / "templates");
  // The names climb out directly or from a subfolder, give an absolute path, use a backslash, or
  // end in a slash and so name a folder. One absolute path points at the file written by SetUp(),
  // so it would open if the name were accepted.
  const std::vector<std::string> names = {"../secret.txt",
                                          "pages/../../secret.txt",
                                          "/etc/passwd",
                                          (root / "secret.txt").string(),
                                          "pages\\part.html",
                                          "",
                                          "pages/"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    try {
      env.render(name, Json::object());
      ADD_FAILURE() << "rendered";
    } catch (const TemplateError& e) {
      EXPECT_NE(std::string(e.what()).find("template not found"), std::string::npos) << e.what();
    }
  }
  try {
    env.render("escape.html", Json::object());
    FAIL();
  } catch (const TemplateError& e) {
    // An include is held to the same rule as a direct render. The error belongs to the template
    // with the include tag, at its line, and gives the refused name.
    EXPECT_STREQ(e.what(), "escape.html:1: template '../secret.txt' not found");
  }
  Environment memory_only;
  // base.html exists in the folder, but this Environment was given no folder and no templates, so
  // the name cannot be found.
  EXPECT_THROW(memory_only.render("base.html", Json::object()), TemplateError);
}

// ---- threads ----------------------------------------------------------------------------------------------

TEST(Concurrency, ManyThreadsRenderTheSameTemplates) {
  Environment env;
  env.add_template("base.html", "<h1>{% block h %}{% endblock %}</h1>{% block body %}{% endblock %}");
  env.add_template("m.html", "{% macro cell(v) %}<td>{{ v|round(1) }}</td>{% endmacro %}");
  env.add_template(
      "page.html",
      "{% extends 'base.html' %}{% import 'm.html' as m %}{% block h %}{{ title|upper }}{% endblock %}"
      "{% block body %}{% for r in rows %}<tr>{{ m.cell(r.v) }}<td>{{ r.name|e }}</td>"
      "{% include 'extra.html' %}</tr>{% endfor %}{% endblock %}");
  env.add_template("extra.html", "<td>{{ loop.index }}/{{ tag(r.name) }}</td>");
  env.add_global("tag", [](const CallArgs& a) {
    return Value(std::string("#").append(a.positional.at(0).to_string()));
  });
  Json ctx = {{"title", "list"}, {"rows", Json::array()}};
  // Every name contains "<", so escaping runs for each row, and the fractional values send the
  // macro's rounding filter through different results.
  for (int i = 0; i < 50; ++i) ctx["rows"].push_back({{"name", "r<" + std::to_string(i)}, {"v", i * 1.25}});
  // Rendered once on this thread before the others start, so it serves as the reference. It also
  // means the templates are already loaded when the threads begin.
  const std::string expected = env.render("page.html", ctx);
  // The threads only compare against the reference, so a wrong reference would go unnoticed. This
  // checks that the last of the 50 rows is there, numbered from 0 and with its name escaped.
  ASSERT_NE(expected.find("/#r&lt;49</td>"), std::string::npos);

  // Worker threads count differences here and the main thread asserts on the total once, after the
  // joins.
  std::atomic<int> mismatches{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Eight threads with 200 renders each give 1600 comparisons. They share ctx and expected by
  // reference, which works because nobody changes either one from here on.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        if (env.render("page.html", ctx) != expected) ++mismatches;
    });
  // Registration while rendering is safe (it does not change what these renders use).
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      // The remainder limits the writer to ten names of each kind, so after the first ten rounds
      // it replaces existing entries instead of adding new ones.
      env.add_template("other" + std::to_string(i % 10) + ".html", "x");
      env.add_filter("unused" + std::to_string(i % 10), [](const Value& v, const CallArgs&) { return v; });
    }
  });
  // The order matters. The renderers are joined first, so that the writer keeps registering for as
  // long as they run; stop must then be set before joining the writer, whose loop has no other
  // end.
  for (auto& th : threads) th.join();
  stop = true;
  writer.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace kov::tmpl
