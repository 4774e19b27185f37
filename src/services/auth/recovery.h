// Recovering a forgotten password: the reset token a mail or an authenticator code hands out, and the
// new password set through it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "services/auth/signin.h"

namespace kov::services::auth {

// The live account of that e-mail address (of the till's store, when it has one) that may ask for a
// reset mail: an unblocked owner or admin; none otherwise.
Account reset_candidate(orm::Session& session, const std::string& address,
                        const std::optional<std::string>& store_uuid);

// A new reset token for the user, valid until `expires`; only its digest is stored. Commits.
std::string issue_reset_token(orm::Session& session, models::User& user, orm::Timestamp expires);

// The account a reset link names, unchecked; none for an unknown token.
Account reset_link_user(orm::Session& session, const std::string& token);

// The account of a reset link still valid at `now`: refused as not_found ("Invalid reset link.") or,
// its token then cleared, conflict ("Reset link expired.").
Outcome<Account> open_reset_link(orm::Session& session, const std::string& token, orm::Timestamp now);

// Hands a new password's hash to where it must be held beyond this database (the cloud, on the cloud
// service) before the change is committed here; throws when it could not.
using PublishPassword = std::function<void(const models::User& user)>;

// Sets the new password through the link, which it spends: a second use of the same link waits for the
// first and finds it spent. Refused as open_reset_link is, as invalid (too short, no match) or failed;
// failed too when `publish` throws, and then nothing changes here.
Outcome<Account> reset_password(orm::Session& session, const std::string& token, const std::string& password,
                                const std::string& confirmation, orm::Timestamp now,
                                const PublishPassword& publish = {});

// An authenticator code of the user named (by username or e-mail address) in place of the password: a
// reset token valid for fifteen minutes, or the refusal. Codes count against the lock.
Outcome<std::string> recover_with_totp(orm::Session& session, const std::string& typed,
                                       const std::string& code, orm::Timestamp now);

}  // namespace kov::services::auth
