// The settings form's rule: what a posted field writes onto a settings row, and that only a colour or
// an image is kept for the bar colour and the logo every till shows.
#include <gtest/gtest.h>

#include <map>

#include "services/portal/stores.h"

namespace kov::services::portal {
namespace {

FormField form_of(std::map<std::string, std::string> fields) {
  return [fields = std::move(fields)](const std::string& name) -> std::optional<std::string> {
    auto it = fields.find(name);
    if (it == fields.end()) return std::nullopt;
    return it->second;
  };
}

TEST(SettingsForm, KeepsOnlyAColourOrAnImage) {
  constexpr const char* PNG = "data:image/png;base64,iVBORw0KGgo=";
  struct Case {
    const char* colour;
    const char* logo;
    bool accepted;
    Json stored_colour, stored_logo;
  };
  for (const Case& c :
       {Case{"#1a2B3c", PNG, true, "#1a2B3c", PNG},
        {" #abc ", "", true, "#abc", "old-logo"},
        {"", "", true, nullptr, "old-logo"},  // a blank colour clears it; a blank logo keeps it
        {"red", PNG, false, "#000000", PNG},
        {"#12345", PNG, false, "#000000", PNG},
        {"#abc", "data:image/svg+xml;base64,PHN2Zz4=", false, "#abc", "old-logo"},
        {"#abc", "javascript:alert(1)", false, "#abc", "old-logo"}}) {
    Json row = {{"nav_bar_color", "#000000"}, {"logo_data", "old-logo"}};
    EXPECT_EQ(apply_settings_form(form_of({{"nav_bar_color", c.colour}, {"logo_data", c.logo}}), row, false),
              c.accepted)
        << c.colour << " " << c.logo;
    EXPECT_EQ(row["nav_bar_color"], c.stored_colour) << c.colour;
    EXPECT_EQ(row["logo_data"], c.stored_logo) << c.logo;
  }
}

TEST(SettingsForm, WritesPostedFieldsTrimmedAndOnlyKnownColumnsWhenAsked) {
  const FormField form =
      form_of({{"business_name", "  Corner Shop "}, {"receipt_footer", "  "}, {"business_phone", "0123"}});
  Json known = {{"business_name", "Old"}, {"receipt_footer", "Thanks"}};
  EXPECT_TRUE(apply_settings_form(form, known, true));
  EXPECT_EQ(known, (Json{{"business_name", "Corner Shop"}, {"receipt_footer", nullptr}}));
  Json any = Json::object();
  EXPECT_TRUE(apply_settings_form(form, any, false));
  EXPECT_EQ(
      any, (Json{{"business_name", "Corner Shop"}, {"receipt_footer", nullptr}, {"business_phone", "0123"}}));
}

}  // namespace
}  // namespace kov::services::portal
