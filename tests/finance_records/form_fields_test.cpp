// Every number and date field of the finance forms, left out and given text: the refusal names the
// field in the shop's words and nothing is written.
#include <gtest/gtest.h>

#include "records_fixture.h"

namespace kov::records_testing {
namespace {

// Wording of a language runtime's exceptions, which no refusal may show.
const char* const kRuntimeWording[] = {
    "float()",         "could not convert", "invalid literal", "does not match format",
    "to a number for", "NoneType",          "strptime",        "isoformat"};

class FormFields : public RecordsTill {
 protected:
  std::int64_t rows() {
    orm::Session s = db();
    return s.query<models::Expense>().count() + s.query<models::FinancialInstrument>().count() +
           s.query<models::Asset>().count() + s.query<models::OwnerEquityTransaction>().count() +
           s.query<models::AssetRevaluationHistory>().count();
  }
};

TEST_F(FormFields, EachNumberAndDateFieldIsRefusedByName) {
  const std::string van = add_asset({.name = "Van"});
  struct Field {
    const char* name;
    const char* label;
    bool is_date;
    // What the form says of text in the field, when it has a sentence of its own for any bad number.
    const char* unreadable = nullptr;
    bool optional = false;  // left out, the field takes its default
  };
  struct Form {
    const char* name;
    std::string url;
    MultiDict valid;
    std::vector<Field> fields;
  };
  const std::vector<Form> forms = {
      {"expense",
       "/finance/expenses",
       {{"description", "Diesel"}, {"amount", "5"}, {"date", "2026-03-01"}},
       {{"amount", "Amount", false}, {"date", "Date", true}}},
      {"receivable",
       "/finance/financial_instruments?type=Receivable",
       {{"lender_or_debtor_name", "Ada"},
        {"amount", "10"},
        {"outstanding_balance", "10"},
        {"start_date", "2026-03-01"},
        {"due_date", "2026-04-01"}},
       {{"amount", "Amount", false},
        {"outstanding_balance", "Outstanding balance", false, nullptr, true},
        {"start_date", "Start date", true},
        {"due_date", "Due date", true, nullptr, true}}},
      {"asset",
       "/finance/assets",
       {{"name", "Till"},
        {"purchase_price", "100"},
        {"current_value", "90"},
        {"purchase_date", "2026-01-01"}},
       {{"purchase_price", "Purchase price", false},
        {"current_value", "Current value", false},
        {"purchase_date", "Purchase date", true}}},
      {"equity",
       "/finance/owners_equity",
       {{"transaction_type", "initial_capital"}, {"amount", "5"}, {"date", "2026-01-01"}},
       {{"amount", "Amount", false, "Invalid amount. Please enter a valid number."}, {"date", "Date", true}}},
      {"revaluation",
       "/finance/assets/revalue",
       {{"asset_uuid", van}, {"new_value", "700"}, {"revaluation_date", "2026-01-01"}, {"reason", "wear"}},
       {{"new_value", "New value", false, "Invalid value. Please enter a valid number."},
        {"revaluation_date", "Revaluation date", true}}},
  };
  const std::int64_t before = rows();
  for (const Form& form : forms) {
    for (const Field& field : form.fields) {
      for (const bool left_out : {true, false}) {
        if (left_out && field.optional) continue;
        SCOPED_TRACE(std::string(form.name) + " " + field.name + (left_out ? " left out" : " given text"));
        MultiDict posted;
        for (const auto& [k, v] : form.valid.items())
          if (k != field.name) posted.add(k, v);
        if (!left_out) posted.add(field.name, "abc");
        const std::string flash = flash_of(post_form(form.url, posted));
        std::string expected = std::string(field.label) + " is required.";
        if (!left_out)
          expected = field.unreadable ? field.unreadable
                                      : std::string(field.label) +
                                            (field.is_date ? " must be a date written as YYYY-MM-DD."
                                                           : " must be a number.");
        EXPECT_TRUE(flash.ends_with(expected)) << flash;
        for (const char* wording : kRuntimeWording)
          EXPECT_EQ(flash.find(wording), std::string::npos) << flash;
      }
    }
  }
  EXPECT_EQ(rows(), before) << "no refused form wrote anything";
  // The forms as given save, so each refusal above was the field's own.
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    EXPECT_EQ(flash_of(post_form(form.url, form.valid)).rfind("success|", 0), 0u);
  }
}

}  // namespace
}  // namespace kov::records_testing
