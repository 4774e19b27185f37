// A write the database itself fails (a trigger whose statement names a table that is not there, set
// up on the real file) is answered with our sentence: the page or the answer names what could not be
// done, never the database's wording or the statement, and nothing is stored.
#include "finance_records/records_fixture.h"

namespace kov::records_testing {
namespace {

using DatabaseFailures = RecordsTill;

TEST_F(DatabaseFailures, ShowOurSentenceAndNoDatabaseWording) {
  struct Case {
    const char* what;
    const char* table;  // the table whose insert fails
    const char* url;
    MultiDict form;
    int status;
    std::string shown;  // the flash ("category|message") or the JSON answer's message
  } cases[] = {
      {"an asset",
       "asset",
       "/finance/assets",
       {{"name", "Freezer"},
        {"purchase_price", "500"},
        {"current_value", "400"},
        {"purchase_date", "2026-03-01"},
        {"category", "Equipment"}},
       302,
       "danger|An error occurred: the asset could not be saved; nothing was changed."},
      {"an expense category",
       "expense_category",
       "/finance/expense_categories",
       {{"name", "Fuel"}, {"description", "Generator"}, {"color", "primary"}},
       302,
       "error|An error occurred: the expense category could not be added; nothing was changed."},
      {"a customer added from the till",
       "customer",
       "/customer/ajax/add",
       {{"name", "Ngozi"}, {"phone", "0809"}},
       500,
       "Error: the customer could not be added; nothing was changed."},
  };
  const auto rows_of = [this](const std::string& table) {
    orm::Session s = db();
    return s.execute("SELECT COUNT(*) FROM " + table).front()[0].as_integer();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto rows_before = rows_of(c.table);
    {
      orm::Session s = db();
      s.execute(std::string("CREATE TRIGGER broken_insert BEFORE INSERT ON ") + c.table +
                " BEGIN INSERT INTO gone_table VALUES (1); END");
      s.commit();
    }
    const auto r = post_form(c.url, c.form);
    ASSERT_EQ(r.status, c.status) << r.body;
    const std::string shown = r.status == 302 ? flash_of(r) : r.json()["message"].get<std::string>();
    EXPECT_EQ(shown, c.shown);
    for (const char* words : {"gone_table", "no such table", "INSERT INTO"}) {
      EXPECT_EQ(r.body.find(words), std::string::npos) << words;
      EXPECT_EQ(shown.find(words), std::string::npos) << words;
    }
    EXPECT_EQ(rows_of(c.table), rows_before) << "nothing is stored";
    orm::Session s = db();
    s.execute("DROP TRIGGER broken_insert");
    s.commit();
  }
}

}  // namespace
}  // namespace kov::records_testing
