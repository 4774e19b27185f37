/*
 * Keeps listeners in registration order and picks those that apply to one table. Both lookups
 * share one walk over the entries and return pointers into the registry's own vectors, so
 * registering another listener of that kind may reallocate and leave earlier results dangling.
 */
#include "platform/orm/events.h"

namespace kov::orm {

void Events::before_insert(Target target, RecordListener fn) {
  inserts_.push_back({std::move(target), std::move(fn)});
}
void Events::before_update(Target target, RecordListener fn) {
  updates_.push_back({std::move(target), std::move(fn)});
}
void Events::on_set(Target target, std::string column, SetListener fn) {
  sets_.push_back({std::move(target), std::move(column), std::move(fn)});
}

// Walks the firing order: lineage tags nearest first, then all tables, then the table itself.
template <class E, class F>
static void in_firing_order(const std::vector<E>& entries, const Table& t, F&& visit) {
  // Tags form the outer loop, so lineage order beats registration order: with lineage a, b, a
  // listener registered first for b still comes after one for a.
  for (const auto& tag : t.lineage()) {
    for (const auto& e : entries) {
      if (e.target.kind() == Target::Kind::kMixin && e.target.name() == tag) visit(e);
    }
  }
  for (const auto& e : entries) {
    if (e.target.kind() == Target::Kind::kAll) visit(e);
  }
  for (const auto& e : entries) {
    if (e.target.kind() == Target::Kind::kTable && e.target.name() == t.name()) visit(e);
  }
}

std::vector<const RecordListener*> Events::resolve(const std::vector<Entry>& entries, const Table& t) {
  std::vector<const RecordListener*> out;
  in_firing_order(entries, t, [&](const Entry& e) { out.push_back(&e.fn); });
  return out;
}

std::vector<const SetListener*> Events::set_listeners(const Table& t, std::string_view column) const {
  std::vector<const SetListener*> out;
  in_firing_order(sets_, t, [&](const SetEntry& e) {
    if (e.column == column) out.push_back(&e.fn);
  });
  return out;
}

}  // namespace kov::orm
