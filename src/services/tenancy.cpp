/*
 * Copies the actor's identifiers onto a record, treating an empty string like a missing one so
 * that neither erases what is there.
 */
#include "services/tenancy.h"

namespace kov::services {
namespace {

void take(std::optional<std::string>& field, const std::optional<std::string>& value) {
  if (value && !value->empty()) field = value;
}

}  // namespace

void stamp_tenancy(models::TenantFields& record, const Actor& actor) {
  take(record.store_uuid, actor.till_store_uuid);
  take(record.branch_uuid, actor.branch_uuid);
  take(record.device_uuid, actor.device_uuid);
}

}  // namespace kov::services
