// A store and its enrolled till in the cloud stand-in, as enrolment leaves them there, for the benchmarks
// that sync against it: written by psql as the database's superuser. Names and values come from the
// benchmark itself.
#pragma once

#include <string>

#include "support/psql.h"

namespace kov::bench {

// A till as the cloud's device record names it.
struct CloudTill {
  std::string store;
  std::string device;
  std::string key;                // the device key the till signs its requests with
  std::string stable_identifier;  // its machine's identifier, one of its own in each benchmark
  std::string name = "Bench till";
};

// The till's device record, active, for a store whose row is there already.
inline std::string cloud_till_sql(const CloudTill& till) {
  return "INSERT INTO device_registry (uuid, store_uuid, device_uuid, device_name, stable_identifier, "
         "activation_status, is_active, device_key, created_at, last_updated, deleted, vector_clock) "
         "VALUES ('" +
         till.device + "', '" + till.store + "', '" + till.device + "', '" + till.name + "', '" +
         till.stable_identifier + "', 'active', true, '" + till.key + "', now(), now(), false, '{}');\n";
}

// The store's row ("Bench store") and the till's device record.
inline std::string cloud_enrolment_sql(const CloudTill& till) {
  return "INSERT INTO store (uuid, store_uuid, name, created_at, last_updated, deleted, vector_clock) "
         "VALUES ('" +
         till.store + "', '" + till.store + "', 'Bench store', now(), now(), false, '{}');\n" +
         cloud_till_sql(till);
}

// The store and its till, nothing else.
inline void seed_cloud(const std::string& dsn, const CloudTill& till) {
  run_psql(dsn, cloud_enrolment_sql(till));
}

}  // namespace kov::bench
