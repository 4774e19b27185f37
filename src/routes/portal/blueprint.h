// The owner portal (`portal`, under /portal): the owner's stores, branches, tills and enrolment codes,
// staff and settings, all read and written in the cloud database through one shared cloud client.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud_client/supabase_client.h"
#include "platform/sys/random.h"
#include "platform/tz/tz.h"
#include "platform/web/blueprint.h"
#include "services/portal/rows.h"

namespace kov::routes::portal {

// What the portal reads besides the request. Every member has a working default.
struct PortalOptions {
  // The one cloud client of the blueprint. Default: make_portal_client, made on the first call that
  // succeeds and kept for the application's life.
  std::function<std::shared_ptr<cloud_client::SupabaseClient>(web::App&)> make_client;
  // The present moment in UTC. Default: the system clock.
  std::function<tz::Timestamp()> now;
  // Enrolment codes and new identifiers. Default: the operating system's generator.
  sys::Random* random = nullptr;
};

// The portal's cloud client over the application's settings, with `options` for the rest of what it
// reads. A page that only reads makes one attempt to connect: once a connection fails, its other cloud
// requests fail at once and it answers that the cloud cannot be reached; a change keeps every attempt.
std::shared_ptr<cloud_client::SupabaseClient> make_portal_client(web::App& app,
                                                             cloud_client::SupabaseClientOptions options = {});

// The blueprint `portal` with its before-request step, its template values and its routes.
web::Blueprint bp(PortalOptions options = {});

// The 32 symbols of an enrolment code: A to Z without I and O, then 2 to 9.
inline constexpr std::string_view CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// A new enrolment code: three groups of four symbols joined by "-", each drawn uniformly.
std::string generate_activation_code(sys::Random& random);

// The lifetime of a code from its form field: absent or blank is 60 minutes, a whole number is held to
// 15..1440, anything else is none (refused).
std::optional<int> code_lifetime(const std::optional<std::string>& field);

// A branch code as typed (trimmed, upper-cased, cut to 6 characters) or, when none is typed, made from
// the branch name's letters and digits. Empty when neither gives a character.
std::string branch_code(const std::string& typed, const std::string& name);

// A flag of a cloud row: true for the boolean true and the texts "true" and "True".
using services::portal::flag_true;

}  // namespace kov::routes::portal
