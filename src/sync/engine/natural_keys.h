// A natural key of a store (a category's name, a product's SKU or barcode, a customer's phone or
// e-mail, a staff user name, ...) names one record. Two tills that work apart may each create a record
// of one key; the store keeps the record the cloud holds, and the till whose record clashes with it
// adopts the store's: it writes the store's row, points every reference to its own row at it, keeps its
// own values only where the store's row has none (an edit of the store's row, pushed as such), drops its
// own row with its outbox rows and queues what hung on it, so that nothing under it is lost and nothing
// waits for a parent that will never come.
//
// A key the cloud holds unique within the store meets the clash in the push (the cloud refuses the row,
// SQL state 23505) or in the pull (the local row's key refuses the pulled row). A key the cloud does not
// hold unique (a supplier's name, a bulk unit's name within its product) lets both rows into the cloud:
// the one the cloud received first (then the smaller uuid) stays on every till and the others give way
// to it, soft-deleted once their references have moved. A user name held by another store is no merge:
// that account and what hangs on it wait, never given up, until the owner renames it on this till.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cloud_client/supabase_client.h"
#include "models/logs.h"
#include "platform/orm/session.h"

namespace kov::sync::engine::natural_keys {

using Json = nlohmann::json;

// The waits of a clash (models::kWaitingErrorKinds: a clash with the store's record, a user name another
// store holds) count toward no dead letter: the change is sound, and it goes once the clash is settled.
// What the sync page says of an account that waits for a new name.
inline constexpr const char* kNameTakenMessage =
    "This user name is taken by another store. Rename the account on this till; it and its sales are "
    "sent once renamed.";
// How long a change held for a clash waits before it is tried again, unless an edit renews it first.
inline constexpr int kConflictRecheckSeconds = 60;
inline constexpr int kNameTakenRecheckSeconds = 3600;

struct NaturalKey {
  std::string table;
  std::vector<std::string> columns;  // within the store
  bool cloud_unique = true;          // the cloud refuses a second row of the store with this key
};

// Every natural key of the synchronised tables: each unique column the table descriptors declare
// (besides `uuid`, a till's own identifiers and the unique columns that name no record, such as a
// staff e-mail), and the keys the cloud does not hold unique.
const std::vector<NaturalKey>& all_keys();
std::vector<const NaturalKey*> keys_of(const std::string& table);

// The column of `table` whose value another record holds, when the cloud's unique refusal names (as
// `constraint`, cloud_client::BatchError) a unique column that is no natural key (a staff account's
// e-mail): no merge, the record waits (as a name another store holds waits) until the owner gives one
// of the two another value.
std::optional<std::string> clashed_value_column(const std::string& table, const std::string& constraint);
// What the sync page tells of such a wait (the outbox row's message), for the user table's e-mail.
inline constexpr const char* kEmailTakenMessage =
    "Another staff account already has this e-mail. Give one of the two accounts another e-mail (its "
    "holder changes it on their profile page); this account and its sales are sent once it is changed.";
std::string value_taken_message(const std::string& table, const std::string& column);
// The column whose value waits, read back from a held row's message; none for a user name.
std::optional<std::string> taken_column(const std::string& table, const std::string& message);
// The `conflict_log` note of a record held for a value another record holds, once per value: a
// kRenameAsked note for a user name another store holds, a kValueTaken note (naming the column) for a
// unique value that names no record.
void note_taken(orm::Session& session, const std::string& store_uuid, const std::string& table,
                const std::string& record_uuid, const std::string& message, const Json& payload);

// The store's row that holds the key of `payload` (a record the cloud refused for a unique key), by a
// REST read through the client for each of the table's keys. kElsewhere: no row of this store holds
// any key of it (only possible for a key the cloud holds over all stores: a user name). kUnread: a
// read failed; nothing is decided this time.
struct StoreRow {
  enum class Found { kRow, kElsewhere, kUnread } found = Found::kUnread;
  Json row;
  std::string error;
};
StoreRow find_store_row(cloud_client::SupabaseClient& client, const std::string& table, const Json& payload,
                        const std::string& store_uuid);

// This till's record `own_uuid` gives way to the store's row `store_row` as told above, inside the
// caller's write turn, which it flushes but does not commit; writes a `conflict_log` note (kMerged).
// `write_store_row` writes the store's row (the pull passes its own application); by default it is
// applied as the pull applies a row, and not at all when the till holds it already. Returns false and
// touches nothing when the till holds no record `own_uuid` or the row is the same record.
bool adopt(orm::Session& session, const orm::Table& model, const std::string& own_uuid, const Json& store_row,
           const std::string& store_uuid, const std::function<void()>& write_store_row = {});

// The pull met `row` refused by a unique key: when a local record of another uuid holds one of the
// row's natural keys, it adopts the row (adopt, with `write_row` as the row's application) and answers
// true; otherwise false, with nothing touched.
bool adopt_pulled(orm::Session& session, const orm::Table& model, const Json& row,
                  const std::string& store_uuid, const std::function<void()>& write_row);

// The error kind of a wait the record shares with a parent it names: the parent's own outbox row is
// held for a clash (one of models::kWaitingErrorKinds). A record refused for that missing parent waits
// with it instead of being charged.
std::optional<models::OutboxErrorKind> held_parent_kind(orm::Session& session, const orm::Table& model,
                                                        const std::string& record_uuid);

// Holds the outbox row for a clash: still pending, its count unchanged, the kind and message set,
// tried at `now` and due again after the kind's recheck (an edit of the record renews it at once).
// A record that waits with its parent (`with_parent`) is tried again after the shorter recheck
// whatever the kind, so that it follows soon once the parent has gone.
void hold(models::OperationLog& op, const std::string& message, models::OutboxErrorKind kind,
          orm::Timestamp now, bool with_parent = false);

// Records of `table` that the cloud now holds (the push delivered them) release what waits with them:
// every pending outbox row held for a clash (models::kWaitingErrorKinds) whose record names one of them,
// and in turn the rows whose records name a record so released, are due at once (their recheck is
// dropped), so that the push's next round sends them, parents first, rather than at their recheck. A
// held account given another e-mail or name thus takes its sales, their lines and movements with it in
// the same sync. Inside the caller's write turn, which it flushes but does not commit. Returns the
// outbox rows released.
std::int64_t release_held_dependants(orm::Session& session, const std::string& store_uuid,
                                     const std::string& table, const std::vector<std::string>& delivered);

// A `conflict_log` note (kRenameAsked) for a user whose name another store holds, once per account.
void note_rename_asked(orm::Session& session, const std::string& store_uuid, const std::string& user_uuid,
                       const Json& payload);

// After a pull that brought rows of a table whose key the cloud does not hold unique: every name two
// live records of the store hold is settled on the one the cloud received first (then the smaller
// uuid), read through the client; a record the cloud does not hold yet gives way as in adopt, one it
// holds is soft-deleted once its references have moved. Each name in a write turn of its own, committed.
// Returns the records that gave way.
std::int64_t settle_unkeyed_names(cloud_client::SupabaseClient& client, orm::Session& session,
                                  const std::string& store_uuid, const std::set<std::string>& tables);

// The `conflict_log` note (kKept, keyed `merge`) of the till whose record `kept_form` another till's
// record `gave_way_form` gave way to; nothing when the merge is noted already.
void note_kept(orm::Session& session, const std::string& store_uuid, const std::string& table,
               const Json& kept_form, const Json& gave_way_form, const std::string& merge);
// After a pull: each merge another till recorded (`record_merge`) of a record this till made, noted
// once (note_kept), in a write turn of its own, committed. A merge of another store is never read.
// Returns the merges newly noted.
std::int64_t note_kept_merges(orm::Session& session, const std::string& store_uuid);

// What the person of an account joined with the store's account of the same user name is told at
// their next sign-in on this till: the store's account is the one every other till already signs them in
// with, so its password and role hold.
inline constexpr const char* kAccountMergedMessage =
    "Your account was joined with the store's account of the same user name, made on another till. Its "
    "password and role now hold on every till.";
inline constexpr const char* kAccountMergedSignInMessage =
    "Your account was joined with the store's account of the same user name, made on another till. Sign in "
    "with the password of that account.";
// Whether the account of this user name was so joined on this till since its last sign-in here.
bool account_merged_since_sign_in(orm::Session& session, const std::string& username);

// The tables whose names settle_unkeyed_names settles.
const std::set<std::string>& unkeyed_tables();

}  // namespace kov::sync::engine::natural_keys
