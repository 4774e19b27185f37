#include "platform/migrate/revision.h"

#include <algorithm>
#include <stdexcept>

namespace kov::migrate {

void History::add(Revision revision) {
  if (revision.revision.empty()) throw std::invalid_argument("a revision needs an identifier");
  if (by_id_.count(revision.revision))
    throw std::invalid_argument("revision " + revision.revision + " is defined twice");
  order_.push_back(revision.revision);
  const std::string id = revision.revision;
  by_id_.emplace(id, std::move(revision));
}

const Revision& History::get(const std::string& id) const {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) throw std::invalid_argument("Can't locate revision identified by '" + id + "'");
  return it->second;
}

void History::check() const {
  for (const auto& id : order_) {
    for (const auto& down : get(id).down_revision)
      if (!contains(down))
        throw std::invalid_argument("revision " + id + " follows unknown revision " + down);
  }
  // A cycle would make a revision its own ancestor.
  for (const auto& id : order_) {
    for (const auto& down : get(id).down_revision)
      if (ancestors(down).count(id)) throw std::invalid_argument("revision " + id + " is part of a cycle");
  }
}

std::vector<std::string> History::heads() const {
  std::set<std::string> followed;
  for (const auto& id : order_)
    for (const auto& down : get(id).down_revision) followed.insert(down);
  std::vector<std::string> out;
  for (const auto& id : order_)
    if (!followed.count(id)) out.push_back(id);
  return out;
}

std::vector<std::string> History::bases() const {
  std::vector<std::string> out;
  for (const auto& id : order_)
    if (get(id).down_revision.empty()) out.push_back(id);
  return out;
}

std::set<std::string> History::ancestors(const std::string& id) const {
  std::set<std::string> seen;
  std::vector<std::string> todo{id};
  while (!todo.empty()) {
    std::string next = todo.back();
    todo.pop_back();
    if (!seen.insert(next).second) continue;
    for (const auto& down : get(next).down_revision) todo.push_back(down);
  }
  return seen;
}

std::vector<std::string> History::upgrade_order(const std::set<std::string>& ids) const {
  std::set<std::string> wanted;
  for (const auto& id : ids)
    for (const auto& a : ancestors(id)) wanted.insert(a);
  std::vector<std::string> out;
  std::set<std::string> placed;
  // Revisions in the order they were added, each placed once every revision it follows is placed.
  while (placed.size() < wanted.size()) {
    bool progress = false;
    for (const auto& id : order_) {
      if (!wanted.count(id) || placed.count(id)) continue;
      const auto& downs = get(id).down_revision;
      if (std::all_of(downs.begin(), downs.end(),
                      [&](const std::string& d) { return placed.count(d) > 0; })) {
        out.push_back(id);
        placed.insert(id);
        progress = true;
      }
    }
    if (!progress) throw std::logic_error("the schema history has a cycle");
  }
  return out;
}

}  // namespace kov::migrate
