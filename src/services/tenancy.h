// Where the records an operation creates belong, written from its actor: this till's store, the
// user's branch (else the till's) and this till. The data model's tenant listener still fills any
// identifier left empty from the settings; it is a fill, not a tenant check.
#pragma once

#include "models/base.h"
#include "services/actor.h"

namespace kov::services {

// Sets the record's store (till_store_uuid), branch (branch_uuid) and device (device_uuid) from the
// actor. An identifier the actor does not hold leaves the record's as it was.
void stamp_tenancy(models::TenantFields& record, const Actor& actor);

}  // namespace kov::services
