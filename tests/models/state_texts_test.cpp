// The texts of named states are stored in every till's database, sent to the cloud and compared in the
// templates: each state keeps its text, and a text of no known state stays none of them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "models/stock_sales.h"
#include "models/tenancy.h"

namespace kov::models {
namespace {

template <class E>
struct Named {
  E state;
  const char* text;
};

template <class E>
void expect_texts(const std::vector<Named<E>>& table) {
  for (const auto& [state, text] : table) {
    SCOPED_TRACE(text);
    EXPECT_EQ(text_of(state), text);
    EXPECT_EQ(state_named<E>(text), state);
  }
}

TEST(StateTexts, EachStateKeepsTheTextStoredForIt) {
  expect_texts<Role>({{Role::owner, "owner"},
                      {Role::admin, "admin"},
                      {Role::manager, "manager"},
                      {Role::cashier, "cashier"},
                      {Role::user, "user"}});
  expect_texts<Activation>({{Activation::pending, "pending"},
                            {Activation::active, "active"},
                            {Activation::revoked, "revoked"},
                            {Activation::suspended, "suspended"},
                            {Activation::portal, "portal"}});
  expect_texts<MissingStatus>({{MissingStatus::missing, "missing"},
                               {MissingStatus::pending, "pending"},
                               {MissingStatus::partial, "partial"},
                               {MissingStatus::found, "found"},
                               {MissingStatus::resolve_found, "resolve:found"},
                               {MissingStatus::lost, "lost"},
                               {MissingStatus::resolve_lost, "resolve:lost"},
                               {MissingStatus::resolve_partial, "resolve:partial"},
                               {MissingStatus::writeoff, "writeoff"}});
  expect_texts<ResolutionStatus>({{ResolutionStatus::pending, "pending"},
                                  {ResolutionStatus::partial, "partial"},
                                  {ResolutionStatus::complete, "complete"}});
}

TEST(StateTexts, AnUnknownTextIsKeptAndNamesNoState) {
  for (const char* text : {"", "Owner", " owner", "superuser"}) EXPECT_FALSE(state_named<Role>(text)) << text;
  User user;
  user.role = "Admin";
  EXPECT_FALSE(user.role_named());
  EXPECT_FALSE(user.can_manage_users()) << "a role of another spelling has no powers";
  EXPECT_EQ(user.role, "Admin") << "the text stays as it was read, to be written back";
  EXPECT_FALSE(User().has_role(Role::user)) << "no role is no role, whatever the column's default";

  DeviceRegistry device;
  device.activation_status = "paused";
  EXPECT_FALSE(device.activation());
  EXPECT_FALSE(device.is_revoked());
  device.activation_status = text_of(Activation::suspended);
  EXPECT_TRUE(device.is_revoked());
}

TEST(StateTexts, AJsonMemberNamesAStateOnlyAsText) {
  const nlohmann::json rows[] = {{{"role", "owner"}}, {{"role", nullptr}}, {{"role", 1}}, {{"name", "x"}},
                                 nlohmann::json::array()};
  EXPECT_EQ(state_in<Role>(rows[0], "role"), Role::owner);
  for (std::size_t i = 1; i < std::size(rows); ++i) EXPECT_FALSE(state_in<Role>(rows[i], "role")) << rows[i];
}

}  // namespace
}  // namespace kov::models
