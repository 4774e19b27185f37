/*
 * Checks an owner's registration form, then builds the owner, store and first branch in memory,
 * offers them to the cloud and saves them in one local commit. The uuids are drawn first because
 * the rows name each other and the cloud is given the same ones. Nothing joins the session until
 * the cloud has answered, so a refusal has nothing to undo. A till the cloud could not onboard
 * still keeps its rows; the cloud service does not.
 */
#include "services/auth/registration.h"

#include <regex>

#include "models/sync_record.h"
#include "services/transaction.h"
#include "services/users/form_text.h"

namespace kov::services::auth {
namespace {

bool is_email(const std::string& text) {
  static const std::regex pattern("^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,}$");
  std::string subject(text);
  if (!subject.empty() && subject.back() == '\n') subject.pop_back();
  return std::regex_match(subject, pattern);
}

}  // namespace

// No rule stops the others, so the page can show every broken one at once.
std::vector<std::string> registration_errors(orm::Session& session, const Registration& form) {
  std::vector<std::string> errors;
  if (form.name.empty()) errors.push_back("Full name is required");
  if (form.username.size() < 3) errors.push_back("Username must be 3+ characters");
  if (!form.email.empty() && !is_email(form.email)) errors.push_back("Invalid email format");
  if (users::char_count(form.password) < 8) errors.push_back("Password must be 8+ characters");
  if (form.password != form.confirm_password) errors.push_back("Passwords do not match");
  if (form.business_name.empty()) errors.push_back("Business name is required");
  if (form.branch_name.empty()) errors.push_back("First branch name is required");
  // Only the lower bound is tested; the form is expected to arrive with the code already cut to
  // six.
  if (form.branch_code.size() < 2) errors.push_back("Branch code must be 2-6 characters");
  // Searched over every store, deleted users included, so a name stays taken after its user is
  // deleted.
  if (session.query<models::User>().filter_by("username", orm::Value(form.username)).first())
    errors.push_back("Username already taken");
  return errors;
}

Outcome<Registered> register_owner(orm::Session& session, const Registration& form, const Onboard& onboard,
                                   bool cloud_service) {
  if (auto errors = registration_errors(session, form); !errors.empty()) return users::refuse_lines(errors);
  // Filled in declaration order: user, store, branch. The hash stays blank until the password has
  // been set on the user.
  NewOwner rows{models::new_uuid(), models::new_uuid(), models::new_uuid(), ""};
  auto user = std::make_shared<models::User>();
  user->uuid = rows.user_uuid;
  user->name = form.name;
  user->username = form.username;
  user->email = form.email.empty() ? std::nullopt : std::optional<std::string>(form.email);
  user->role = models::text_of(models::Role::owner);
  user->active = true;
  user->blocked = false;
  user->store_uuid = rows.store_uuid;
  user->branch_uuid = rows.branch_uuid;
  user->set_password(form.password);
  // Must follow set_password, which fills the hash read here.
  rows.password_hash = *user->password_hash;
  // A store's own row carries its uuid as store_uuid too, and names the owner by the uuid drawn
  // above.
  auto store = models::Store::create({{"uuid", rows.store_uuid},
                                      {"store_uuid", rows.store_uuid},
                                      {"name", form.business_name},
                                      {"owner_id", rows.user_uuid}});
  auto branch = std::make_shared<models::Branch>();
  branch->uuid = rows.branch_uuid;
  branch->store_uuid = rows.store_uuid;
  branch->name = form.branch_name;
  branch->code = form.branch_code;
  branch->is_default = true;
  branch->is_active = true;

  // The cloud is asked before the write lock is taken: the other tills' writes do not wait on it.
  const Onboarding onboarding = onboard ? onboard(form, rows) : Onboarding{};
  // Without an onboard function both flags are false: a till passes this check and the next and
  // registers offline, while the cloud service stops at the next.
  if (onboarding.refused)
    return refuse(RefusalKind::conflict,
                  "Username, email, or store details already exist. Please review and try again.");
  // On the cloud service the local rows are only a cache: an owner the cloud does not hold could not
  // sign in there, so nothing is kept.
  if (!onboarding.online && cloud_service)
    return refuse(RefusalKind::failed, "Registration failed. Please try again.");
  // One turn for all three rows, so an error before the commit leaves no owner without a store or
  // branch.
  WriteTurn turn(session);
  session.add(user);
  session.add(store);
  session.add(branch);
  turn.commit();
  return Registered{user, rows.store_uuid, onboarding};
}

}  // namespace kov::services::auth
