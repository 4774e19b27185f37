// Two tills apart both add a category, an expense category (with an expense each), a customer of one
// phone and one of one e-mail, a product of one SKU and barcode and a supplier of one name, and sell
// the product to each customer on each. Whichever comes back first,
// both end with one of each, every sale, line and movement kept under the record that stays, nothing
// left in an outbox, and each merge told once on both tills' sync pages: the till whose record gave
// way and the till whose record was kept, which learns of it through the cloud.
#include <gtest/gtest.h>

#include "two_tills/two_tills.h"

namespace kov::two_tills {
namespace {

class NaturalKeys : public TwoTills {
 protected:
  // Adds a record through a page's form and finds it in the till's dump by `column` = `value`.
  static std::string add_by_form(Till& till, const std::string& path,
                                 const std::vector<std::pair<std::string, std::string>>& fields,
                                 const std::string& table, const std::string& column, const std::string& value) {
    const Page page = till.user->web().post_form(path, fields);
    EXPECT_TRUE(page.status == 302 || page.status == 200) << path << " " << page.status;
    const auto rows = rows_where(dump(till), table, column, value);
    if (rows.size() != 1u) {
      ADD_FAILURE() << table << " " << value << " not added on " << till.name;
      return "";
    }
    return rows[0]["uuid"].get<std::string>();
  }

  // The rest of the sentence of the page's list that says `text`, to the end of its cell; empty when
  // none says it.
  static std::string told_after(const Page& page, const std::string& text) {
    const std::size_t at = page.body.find(as_page_writes(text));
    if (at == std::string::npos) return "";
    return page.body.substr(at, page.body.find("</td>", at) - at);
  }
};

TEST_F(NaturalKeys, EachKeyAddedOnBothTillsEndsAsOneRecordWithEverythingUnderIt) {
  for (Order order : both_orders()) {
    SCOPED_TRACE(order_name(order));
    apart();
    const std::string category = unique("Tea-"), supplier = unique("Acme-"), phone = unique("07");
    const std::string sku = unique("TEA-"), product_name = unique("Green tea ");
    const std::string email = unique("bo") + "@example.com", expense_category = unique("Rent-");
    const std::string ann = unique("Ann "), bo = unique("Bo ");
    std::vector<std::string> sales, email_sales, expenses;
    for (Till* t : {&a(), &b()}) {
      SCOPED_TRACE(t->name);
      // The expense pages are the owner's.
      TillUser owner(t->process->url());
      owner.sign_in(owner_username(), password());
      owner.web().post_form("/finance/expense_categories", {{"name", expense_category}, {"color", "primary"}});
      const auto categories = rows_where(dump(*t), "expense_category", "name", expense_category);
      ASSERT_EQ(categories.size(), 1u);
      const std::string description = unique("May rent ");
      owner.web().post_form("/finance/expenses", {{"description", description},
                                                  {"amount", "250"},
                                                  {"date", "2024-05-01"},
                                                  {"category_uuid", categories[0]["uuid"].get<std::string>()}});
      const auto expense = rows_where(dump(*t), "expense", "description", description);
      ASSERT_EQ(expense.size(), 1u);
      expenses.push_back(expense[0]["uuid"]);
      const std::string by_email = add_by_form(*t, "/customer/add",
                                               {{"name", bo}, {"phone", unique("08")}, {"email", email}},
                                               "customer", "email", email);
      add_by_form(*t, "/inventory/categories", {{"name", category}, {"description", t->name}}, "category", "name",
                  category);
      add_by_form(*t, "/inventory/suppliers", {{"name", supplier}}, "supplier", "name", supplier);
      const std::string customer = add_by_form(*t, "/customer/add", {{"name", ann + " " + t->name}, {"phone", phone}},
                                               "customer", "phone", phone);
      const std::string product = t->user->add_product(product_name + " " + t->name, sku, 100, 150, 20);
      const auto sale = t->user->sell({{product, 2}}, customer);
      ASSERT_TRUE(sale);
      sales.push_back(*sale);
      const auto to_bo = t->user->sell({{product, 1}}, by_email);
      ASSERT_TRUE(to_bo);
      email_sales.push_back(*to_bo);
    }
    ASSERT_TRUE(sync_in_turn(order));

    const Json cloud_products = cloud_rows("product", "sku=eq." + sku + "&deleted=eq.false");
    ASSERT_EQ(cloud_products.size(), 1u);
    const std::string product = cloud_products[0]["uuid"];
    const Json cloud_customers = cloud_rows("customer", "phone=eq." + phone);
    ASSERT_EQ(cloud_customers.size(), 1u);
    const std::string customer = cloud_customers[0]["uuid"];
    EXPECT_EQ(cloud_rows("category", "name=eq." + category).size(), 1u);
    EXPECT_EQ(cloud_rows("supplier", "name=eq." + supplier + "&deleted=eq.false").size(), 1u);
    for (const std::string& sale : sales) {
      const Json s = cloud_rows("sale", "uuid=eq." + sale);
      ASSERT_EQ(s.size(), 1u) << sale;
      EXPECT_EQ(s[0]["customer_uuid"], customer);
      const Json lines = cloud_rows("sale_item", "sale_uuid=eq." + sale);
      ASSERT_EQ(lines.size(), 1u) << sale;
      EXPECT_EQ(lines[0]["product_uuid"], product);
    }
    // The opening stock and the two sales of each till, all under the one product.
    EXPECT_EQ(cloud_rows("stock_movement", "product_uuid=eq." + product).size(), 6u);
    const Json cloud_bo = cloud_rows("customer", "email=eq." + email);
    ASSERT_EQ(cloud_bo.size(), 1u);
    for (const std::string& sale : email_sales) {
      const Json s = cloud_rows("sale", "uuid=eq." + sale);
      ASSERT_EQ(s.size(), 1u) << sale;
      EXPECT_EQ(s[0]["customer_uuid"], cloud_bo[0]["uuid"]);
      EXPECT_EQ(cloud_rows("sale_item", "sale_uuid=eq." + sale).size(), 1u) << sale;
    }
    const Json cloud_rent = cloud_rows("expense_category", "name=eq." + expense_category);
    ASSERT_EQ(cloud_rent.size(), 1u);
    for (const std::string& expense : expenses) {
      const Json e = cloud_rows("expense", "uuid=eq." + expense);
      ASSERT_EQ(e.size(), 1u) << expense;
      EXPECT_EQ(e[0]["category_uuid"], cloud_rent[0]["uuid"]);
    }

    for (Till* t : {&a(), &b()}) {
      SCOPED_TRACE(t->name);
      const Json held = dump(*t);
      const auto products = rows_where(held, "product", "sku", sku);
      ASSERT_EQ(products.size(), 1u);
      EXPECT_DOUBLE_EQ(number(products[0]["stock"]), 34) << "both tills' opening stock less their sales";
      EXPECT_EQ(rows_where(held, "customer", "phone", phone).size(), 1u);
      EXPECT_EQ(rows_where(held, "customer", "email", email).size(), 1u);
      EXPECT_EQ(rows_where(held, "expense_category", "name", expense_category).size(), 1u);
      for (const std::string& expense : expenses) {
        const auto e = rows_where(held, "expense", "uuid", expense);
        ASSERT_EQ(e.size(), 1u) << expense;
        EXPECT_EQ(e[0]["category_uuid"], cloud_rent[0]["uuid"]);
      }
      EXPECT_EQ(rows_where(held, "category", "name", category).size(), 1u);
      EXPECT_EQ(rows_where(held, "supplier", "name", supplier).size(), 1u);
      EXPECT_EQ(rows_where(held, "stock_movement", "product_uuid", product).size(), 6u);
      for (const std::string& sale : sales) {
        const auto s = rows_where(held, "sale", "uuid", sale);
        ASSERT_EQ(s.size(), 1u) << sale;
        EXPECT_EQ(s[0]["customer_uuid"], customer);
        const auto lines = rows_where(held, "sale_item", "sale_uuid", sale);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["product_uuid"], product);
      }
    }
    expect_outboxes_empty();
    // The till that came back second met the first's records: its sync page tells of the merge.
    const Page merged = conflicts_page(second(order));
    ASSERT_EQ(merged.status, 200);
    EXPECT_TRUE(merged.contains(category)) << merged.body;

    // Each record of the first till stood, and each merge is told once on each till: on the second as
    // its record giving way, on the first as the second's record giving way to its own.
    struct Told {
      const char* noun;
      std::string name;  // of the first till's record, which stood
      const char* key;
    };
    const std::vector<Told> merges = {
        {"category", category, "name"},
        {"expense category", expense_category, "name"},
        {"supplier", supplier, "name"},
        {"customer", ann + " " + first(order).name, "phone number"},
        {"customer", bo, "e-mail address"},
        {"product", product_name + " " + first(order).name, "SKU and barcode"},
    };
    ASSERT_TRUE(settle());  // the first till has pulled what the second pushed of its merges
    const Page kept = conflicts_page(first(order));
    ASSERT_EQ(kept.status, 200);
    for (const Told& m : merges) {
      SCOPED_TRACE(m.name);
      const std::string record = std::string(m.noun) + " \u201c" + m.name + "\u201d";
      EXPECT_EQ(times_told(merged, "Two records with the same " + std::string(m.key) + " became one: this till's " +
                                       record + " gave way to the store's record"),
                1u)
          << merged.body;
      EXPECT_EQ(times_told(kept, " gave way to this till's " + record + ", the store's record of that " + m.key), 1u)
          << kept.body;
      EXPECT_EQ(times_told(kept, "Two records with the same " + std::string(m.key) + " became one: the " + m.noun +
                                     " made on till \u201c"),
                times_told(kept, "Two records with the same " + std::string(m.key) + " became one: the " + m.noun +
                                     " made on "))
          << "the till that gave way is named by its device name";
      EXPECT_EQ(times_told(kept, "this till's " + record + " gave way"), 0u) << "the kept record did not give way";
    }
    // Both tills tell that the two openings of the product were added together.
    const std::string product_record = "product \u201c" + product_name + " " + first(order).name + "\u201d";
    for (const std::string& said : {told_after(merged, "this till's " + product_record + " gave way"),
                                    told_after(kept, "gave way to this till's " + product_record)})
      EXPECT_NE(said.find("and they were added together: 40.000 in all"), std::string::npos) << said;
  }
}

}  // namespace
}  // namespace kov::two_tills
