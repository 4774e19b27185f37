// PostgreSQL access for the cloud gateway: the platform's libpq layer under the gateway's names.
// Statements carry request data only as bound parameters; SQL text is built from checked names alone.
#pragma once

#include "platform/pg/pg.h"

namespace kov::cloud {

using pg::PgConnection;
using pg::PgError;
using pg::PgParam;
using pg::PgPool;
using pg::PgResult;

}  // namespace kov::cloud
