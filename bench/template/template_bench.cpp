// Render time of a page listing 1,000 rows (five columns, two filters each), the shape of the
// inventory and sales lists, through extends, a macro and a registered filter.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "platform/template/template.h"

namespace {

using kov::tmpl::CallArgs;
using kov::tmpl::Environment;
using kov::tmpl::Json;
using kov::tmpl::Value;

Json make_rows(int n) {
  Json rows = Json::array();
  for (int i = 0; i < n; ++i) {
    rows.push_back({{"name", "product <" + std::to_string(i) + "> & co"},
                    {"sku", "sku-" + std::to_string(i * 7919 % 100000)},
                    {"price", 1.5 + i * 0.37},
                    {"stock", i % 13 == 0 ? Json(nullptr) : Json(i * 3 % 250)},
                    {"category", i % 5 == 0 ? "" : "cat " + std::to_string(i % 17)}});
  }
  return Json{{"title", "Inventory"}, {"rows", std::move(rows)}, {"settings", nullptr}};
}

void setup(Environment& env) {
  env.add_filter("currency", [](const Value& v, const CallArgs&) {
    double d = v.json().is_number() ? v.json().get<double>() : 0.0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", d);
    return Value(std::string(buf));
  });
  env.add_template("base.html",
                   "<!doctype html><html><head><title>{% block title %}{% endblock %} - "
                   "{{ settings.store_name|default('Kovrinda') }}</title></head>\n"
                   "<body>{% block content %}{% endblock %}</body></html>\n");
  env.add_template("list.html",
                   "{% extends 'base.html' %}\n"
                   "{% macro badge(n) %}<span class=\"badge\">{{ n }}</span>{% endmacro %}\n"
                   "{% block title %}{{ title|upper }}{% endblock %}\n"
                   "{% block content %}<table>\n"
                   "{% for r in rows %}<tr class=\"{{ loop.cycle('odd', 'even') }}\">"
                   "<td>{{ r.name|truncate(30)|e }}</td>"
                   "<td>{{ r.sku|upper|replace('-', ' ') }}</td>"
                   "<td>{{ r.price|round(2)|currency }}</td>"
                   "<td>{{ r.stock|default(0, true)|int }}</td>"
                   "<td>{{ r.category|default('-', true)|title }}</td></tr>\n"
                   "{% else %}<tr><td>{{ badge(0) }}</td></tr>{% endfor %}</table>{% endblock %}\n");
}

void BM_RenderThousandRows(benchmark::State& state) {
  Environment env;
  setup(env);
  Json ctx = make_rows(1000);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = env.render("list.html", ctx);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_RenderThousandRows)->Unit(benchmark::kMicrosecond);

void BM_RenderThousandRowsThreads(benchmark::State& state) {
  static Environment* env = [] {
    auto* e = new Environment();
    setup(*e);
    return e;
  }();
  static const Json ctx = make_rows(1000);
  for (auto _ : state) {
    std::string out = env->render("list.html", ctx);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_RenderThousandRowsThreads)
    ->Unit(benchmark::kMicrosecond)
    ->Threads(1)
    ->Threads(4)
    ->Threads(12)
    ->UseRealTime();

void BM_ParseAndRenderString(benchmark::State& state) {
  Environment env;
  Json ctx = {{"name", "Ann"}, {"items", {1, 2, 3}}};
  for (auto _ : state) {
    std::string out =
        env.render_string("Hello {{ name|title }}: {% for i in items %}{{ i * 2 }},{% endfor %}", ctx);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ParseAndRenderString);

}  // namespace

BENCHMARK_MAIN();
