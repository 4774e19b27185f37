// The environment: registered filters and globals, the template cache and the folder loader.
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <unordered_map>

#include "platform/template/detail.h"

namespace kov::tmpl {

namespace {

// Names are relative paths inside the folder: no "..", no absolute path, no backslash, so no name
// reaches a file outside it.
bool valid_name(const std::string& name) {
  if (name.empty() || name.size() > 1024) return false;
  if (name.front() == '/' || name.find('\\') != std::string::npos || name.find('\0') != std::string::npos)
    return false;
  std::size_t pos = 0;
  while (pos <= name.size()) {
    std::size_t slash = name.find('/', pos);
    std::string_view part(name.data() + pos, (slash == std::string::npos ? name.size() : slash) - pos);
    if (part == "..") return false;
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return true;
}

}  // namespace

struct Environment::Impl : detail::Loader {
  std::optional<std::filesystem::path> folder;
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const std::string>> sources;  // add_template
  mutable std::unordered_map<std::string, std::shared_ptr<const detail::Template>> cache;
  // Copied on write, so that a render takes them once under the lock and then reads them freely.
  std::shared_ptr<const detail::FilterMap> filters =
      std::make_shared<const detail::FilterMap>(detail::builtin_filters());
  std::shared_ptr<const detail::GlobalMap> globals = std::make_shared<const detail::GlobalMap>();

  std::shared_ptr<const detail::Template> load(const std::string& name) const override {
    if (!valid_name(name)) return nullptr;
    std::shared_ptr<const std::string> source;
    bool from_memory = false;
    {
      std::shared_lock lock(mu);
      if (auto it = cache.find(name); it != cache.end()) return it->second;
      if (auto it = sources.find(name); it != sources.end()) {
        source = it->second;
        from_memory = true;
      }
    }
    if (!source && folder) {
      std::filesystem::path path = *folder / name;
      std::error_code ec;
      if (!std::filesystem::is_regular_file(path, ec)) return nullptr;
      std::ifstream in(path, std::ios::binary);
      if (!in) return nullptr;
      std::ostringstream ss;
      ss << in.rdbuf();
      source = std::make_shared<const std::string>(ss.str());
    }
    if (!source) return nullptr;
    auto t = detail::parse(name, *source);  // outside the lock: parsing may take a while
    std::unique_lock lock(mu);
    auto it = sources.find(name);
    bool current = from_memory ? (it != sources.end() && it->second == source) : it == sources.end();
    if (!current) return t;  // replaced meanwhile: render what was asked for, cache nothing
    return cache.emplace(name, std::move(t)).first->second;
  }

  void snapshot(std::shared_ptr<const detail::FilterMap>& f,
                std::shared_ptr<const detail::GlobalMap>& g) const {
    std::shared_lock lock(mu);
    f = filters;
    g = globals;
  }
};

Environment::Environment() : impl_(std::make_unique<Impl>()) {}

Environment::Environment(std::filesystem::path folder) : impl_(std::make_unique<Impl>()) {
  impl_->folder = std::move(folder);
}

Environment::~Environment() = default;
Environment::Environment(Environment&&) noexcept = default;
Environment& Environment::operator=(Environment&&) noexcept = default;

void Environment::add_template(std::string name, std::string source) {
  auto src = std::make_shared<const std::string>(std::move(source));
  std::unique_lock lock(impl_->mu);
  impl_->cache.erase(name);
  impl_->sources[std::move(name)] = std::move(src);
}

void Environment::add_filter(std::string name, Filter f) {
  std::unique_lock lock(impl_->mu);
  auto copy = std::make_shared<detail::FilterMap>(*impl_->filters);
  (*copy)[std::move(name)] = std::move(f);
  impl_->filters = std::move(copy);
}

void Environment::add_global(std::string name, Function f) {
  auto g = std::make_shared<detail::GlobalObject>();
  g->name = name;
  g->fn = std::move(f);
  std::unique_lock lock(impl_->mu);
  auto copy = std::make_shared<detail::GlobalMap>(*impl_->globals);
  (*copy)[std::move(name)] = std::move(g);
  impl_->globals = std::move(copy);
}

std::string Environment::render(const std::string& name, const Json& context) const {
  auto t = impl_->load(name);
  if (!t) throw TemplateError(name.size() > 200 ? name.substr(0, 200) : name, 0, "template not found");
  std::shared_ptr<const detail::FilterMap> f;
  std::shared_ptr<const detail::GlobalMap> g;
  impl_->snapshot(f, g);
  return detail::render_template(*impl_, std::move(t), context, std::move(f), std::move(g));
}

std::string Environment::render_string(std::string_view source, const Json& context) const {
  auto t = detail::parse("<string>", source);
  std::shared_ptr<const detail::FilterMap> f;
  std::shared_ptr<const detail::GlobalMap> g;
  impl_->snapshot(f, g);
  return detail::render_template(*impl_, std::move(t), context, std::move(f), std::move(g));
}

}  // namespace kov::tmpl
