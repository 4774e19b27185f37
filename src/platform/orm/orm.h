// The data layer in one include: values, connections, model descriptors, events, the session and the
// schema helpers.
#pragma once

#include "platform/orm/connection.h"
#include "platform/orm/errors.h"
#include "platform/orm/events.h"
#include "platform/orm/key_slices.h"
#include "platform/orm/schema.h"
#include "platform/orm/session.h"
#include "platform/orm/sqlite_handle.h"
#include "platform/orm/table.h"
#include "platform/orm/value.h"
