// Every page says so while the till's last write was refused for its disk (full, or not writable), until
// a later write succeeds: on a full disk no flash can be saved to say it.
#pragma once

#include "platform/web/app.h"

namespace kov::app {

// What the banner reads, or null while the last write went through.
web::Json disk_banner();

// Adds `disk_banner` to every page's values.
void install_disk_banner(web::App& app);

}  // namespace kov::app
