#include "config/secrets.h"

#include "config/base.h"

namespace kov::config {

#ifndef KOV_NO_SHIPPED_SECRETS
const Secrets* shipped_secrets() {
  // A deployment fills in its cloud database's address and publishable key here. The private names
  // stay empty: no reader takes them from this module.
  static const Secrets module{
      {"APP_ENV", "local"},        {"SECRET_KEY", ""},
      {"SUPABASE_URL", ""},        {"SUPABASE_ANON_KEY", ""},
      {"MAIL_USERNAME", ""},       {"MAIL_PASSWORD", ""},
      {"MAIL_DEFAULT_SENDER", ""}, {"RENDER_PORTAL_URL", std::string(PORTAL_URL_DEFAULT)},
  };
  return &module;
}
#else
const Secrets* shipped_secrets() { return nullptr; }
#endif

}  // namespace kov::config
