#include "services/transaction.h"

#include "models/logs.h"
#include "platform/logging/logging.h"
#include "platform/orm/key_slices.h"

namespace kov::services {

Refusal WriteTurn::fail(const std::exception& error, std::string_view log_text, std::string sentence) {
  roll_back_logged();
  logging::get_logger("app")->error("{}{}", log_text, error.what());
  return refuse(RefusalKind::failed, std::move(sentence));
}

void flush_and_let_go(orm::Session& session, const std::vector<std::shared_ptr<orm::Record>>& also) {
  std::vector<std::shared_ptr<orm::Record>> written = session.new_objects();
  written.insert(written.end(), also.begin(), also.end());
  // The outbox rows of every change of the flush go, those of changed and deleted records the session
  // keeps (or, deleted, lets go of by itself) included.
  const auto key_of = [&session](const orm::Record& record) {
    return session.loaded_value(record, record.table().primary_key().name());
  };
  std::vector<orm::Value> keys;
  for (const auto& record : session.deleted_objects()) keys.push_back(key_of(*record));
  for (const auto& record : session.dirty_objects()) keys.push_back(key_of(*record));
  session.flush();
  for (const auto& record : written)
    if (session.contains(*record)) keys.push_back(key_of(*record));
  const orm::Table& outbox = models::OperationLog::orm_table();
  for (const orm::KeySlice& slice : orm::key_slices(keys)) {
    orm::Params params;
    const std::string sql =
        "SELECT uuid FROM operation_log WHERE record_uuid IN (" + orm::bind_slice(slice, "k", params) + ")";
    for (const auto& row : session.execute(sql, params))
      if (auto held = session.held(outbox, outbox.primary_key().normalize(row.at(0)))) session.expunge(*held);
  }
  for (const auto& record : written)
    if (session.contains(*record)) session.expunge(*record);
}

}  // namespace kov::services
