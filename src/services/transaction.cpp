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
  for (auto& record : session.dirty_objects()) written.push_back(std::move(record));
  written.insert(written.end(), also.begin(), also.end());
  // A deleted record leaves the session with its flush; the outbox row it queued does not.
  std::vector<orm::Value> keys;
  for (const auto& record : session.deleted_objects())
    keys.push_back(session.loaded_value(*record, record->table().primary_key().name()));
  session.flush();
  for (const auto& record : written)
    if (session.contains(*record))
      keys.push_back(session.loaded_value(*record, record->table().primary_key().name()));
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
