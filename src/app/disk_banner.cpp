/*
 * Turns the last recorded disk fault into a sentence for the templates.
 */
#include "app/disk_banner.h"

#include "database/disk.h"
#include "platform/orm/disk_fault.h"

namespace kov::app {

web::Json disk_banner() {
  const orm::DiskFault fault = orm::last_disk_fault();
  if (fault == orm::DiskFault::kNone) return nullptr;
  return database::disk_sentence(fault, "the last change could not be saved");
}

void install_disk_banner(web::App& app) {
  // The fault is read inside the lambda, since a value captured at installation would never
  // change.
  app.context_processor([](web::Request&) { return web::Json{{"disk_banner", disk_banner()}}; });
}

}  // namespace kov::app
