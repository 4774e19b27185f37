// libcurl's process-wide set-up, shared by every part that makes libcurl handles (the HTTP client,
// the mail sender): it must run once, before the first handle, and not race with another thread.
#pragma once

namespace kov::http {

void ensure_curl_initialised();

}  // namespace kov::http
