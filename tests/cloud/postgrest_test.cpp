// The gateway answers PostgREST requests as PostgREST does, sent as raw HTTP the way a browser client
// writes them ('+' for a blank, raw parentheses): filters and operators, item ranges and counts, the
// single-object media type, select lists with aliases, casts and embedded resources, writes with
// column lists and defaults, DELETE, rpc by GET, the role taken from the bearer token, and text that is
// not UTF-8.
#include <gtest/gtest.h>

#include "cloud/support.h"

namespace kov::cloud::testing {
namespace {

// Every key of `expected` is in `actual` with a matching value; lists match element by element.
bool matches(const json& expected, const json& actual) {
  // The comparison is one-way: a key of the answer that is not in the expected object is ignored,
  // so a case lists just what it cares about. An expected {} therefore matches any object.
  if (expected.is_object()) {
    if (!actual.is_object()) return false;
    for (const auto& [k, v] : expected.items())
      if (!actual.contains(k) || !matches(v, actual.at(k))) return false;
    return true;
  }
  // Lists are strict where objects are loose: the lengths must agree and the order counts, so a
  // query expected to give several rows needs a fixed order. An expected [] matches nothing but an
  // empty list.
  if (expected.is_array()) {
    if (!actual.is_array() || actual.size() != expected.size()) return false;
    for (std::size_t i = 0; i < expected.size(); ++i)
      if (!matches(expected[i], actual[i])) return false;
    return true;
  }
  // Numbers compare by value and not by JSON type, so an expected 2 matches 2.0. A number never
  // matches a string: "2" against 2 falls through to the plain comparison and fails, which the
  // cast cases rely on.
  if (expected.is_number() && actual.is_number()) return expected.get<double>() == actual.get<double>();
  return expected == actual;
}

// The cases are written as brace lists without field names, so the order of the fields is part of
// their meaning. New fields belong at the end with a default, as the last two have, or the
// existing lists would shift.
struct Case {
  const char* name;
  std::string method;
  std::string target;  // after /rest/v1/; "{store}" stands for the store, "{n}" for a fresh uuid
  httplib::Headers headers;
  std::string body;
  int status;
  json expected = nullptr;         // null: the body is not checked
  std::string content_range = {};  // empty: not checked
};

// GoogleTest builds a new fixture for each test, so SetUp fills a store anew each time and tests
// that write or delete rows do not rely on one another.
class PostgrestSurface : public ::testing::Test {
 protected:
  void SetUp() override {
    store = new_store();
    json products = json::array();
    // The expected results depend on these names and prices. Sorted by name they are Coffee, Green
    // Tea, Sparkling Water, Still Water, Tea, at positions 0 to 4, which the range cases count on;
    // adding a product changes those positions and the totals of 5.
    const std::vector<std::tuple<std::string, std::string, double>> catalogue = {
        {"Still Water", "W1", 1},
        {"Sparkling Water", "W2", 1.5},
        {"Tea", "T1", 2},
        {"Green Tea", "T2", 2.5},
        {"Coffee", "C1", 3}};
    // The uuid of each product is kept under its name before the sale items are built, since they
    // refer to it.
    for (const auto& [name, sku, price] : catalogue) {
      json p = tenant_row(store, {{"name", name}, {"sku", sku}, {"price", price}});
      product[name] = p["uuid"];
      products.push_back(p);
    }
    json sales = json::array(), items = json::array();
    // Each sale has one item, and its total is price times quantity: 2 Tea at 2 make 4, 1 Coffee
    // at 3 makes 3. The embedding cases tell the rows apart by these values.
    for (const auto& [total, name, quantity] :
         std::vector<std::tuple<double, std::string, double>>{{4, "Tea", 2}, {3, "Coffee", 1}}) {
      json sale = tenant_row(store, {{"total", total}});
      sales.push_back(sale);
      // The name must be in the catalogue above: operator[] on the map would add an unknown one
      // with an empty uuid instead of failing here.
      items.push_back(tenant_row(
          store, {{"sale_uuid", sale["uuid"]}, {"product_uuid", product[name]}, {"quantity", quantity}}));
    }
    // Products, sales and items go up in one call, and the answer lists its errors in the body.
    // The assertion below stops the test before its body runs if a row was refused, so that no
    // case fails for want of data.
    json answer =
        bulk_upsert(Caller::anon(store), {{"product", products}, {"sale", sales}, {"sale_item", items}});
    ASSERT_EQ(answer["errors"], json::array()) << answer.dump();
  }

  // The store is the same at each place, but new_uuid() is called anew for each "{n}", so two rows
  // in one body get different keys. Text without placeholders comes back unchanged.
  std::string expand(std::string text) const {
    // The lengths 7 and 3 are those of "{store}" and "{n}" and must change with them. Each search
    // starts again from the beginning, so the loop ends only because the inserted text does not
    // contain the placeholder itself.
    for (std::size_t at; (at = text.find("{store}")) != std::string::npos;) text.replace(at, 7, store);
    for (std::size_t at; (at = text.find("{n}")) != std::string::npos;) text.replace(at, 3, new_uuid());
    return text;
  }

  // Cases run in the order of the list against the same store, so a later one sees what an earlier
  // one wrote. The checks are EXPECTs: a failed case is reported under its name and the rest still
  // run.
  void run(const std::vector<Case>& cases, const Caller& caller) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Reply r = caller.send(c.method, expand(c.target), expand(c.body), c.headers);
      EXPECT_EQ(r.status, c.status) << r.body;
      // A null expectation means no check, so a case cannot ask for a body that is JSON null.
      if (!c.expected.is_null()) {
        // Parsing is told not to throw: a malformed body becomes a discarded value that fails the
        // match, and the raw text is printed. An empty body is read as null, which also fails
        // against any expectation given.
        json actual = r.body.empty() ? json() : json::parse(r.body, nullptr, false);
        EXPECT_TRUE(matches(c.expected, actual)) << "expected " << c.expected.dump() << "\ngot " << r.body;
      }
      if (!c.content_range.empty()) {
        EXPECT_EQ(r.header("Content-Range"), c.content_range);
      }
    }
  }
  // Without a caller the cases run with the anon key for the test's own store.
  void run(const std::vector<Case>& cases) { run(cases, Caller::anon(store)); }

  // Set by SetUp and put in place of "{store}" by expand().
  std::string store;
  // Product name to uuid, for filters that must name one exact row.
  std::map<std::string, std::string> product;
};

// Builds the rows a select of the name alone gives: names({"Tea"}) is [{"name":"Tea"}]. The order
// of the arguments is the order expected in the answer.
json names(std::initializer_list<const char*> list) {
  json out = json::array();
  for (const char* n : list) out.push_back({{"name", n}});
  return out;
}

TEST_F(PostgrestSurface, FiltersReadPlusAsABlankAndServeThePatternOperators) {
  // Sorting by name in the shared prefix fixes the order of the rows, which matches() compares
  // position by position.
  const std::string p = "product?select=name&order=name";
  // In patterns '*' stands for any run of characters. Some cases add a second filter to narrow the
  // rows: price=lt.2 leaves Still Water at 1 and Sparkling Water at 1.5, price=gt.2 leaves Green
  // Tea at 2.5 and Coffee at 3. In the wfts case the plus is a blank, so the search is "tea
  // -green" and drops Green Tea. The last two cases must be refused with PGRST100 rather than
  // answered with the filter ignored.
  run({
      {"eq with a blank", "GET", p + "&name=eq.Still+Water", {}, "", 200, names({"Still Water"})},
      {"in with a blank",
       "GET",
       p + "&name=in.(Still+Water,Tea)",
       {},
       "",
       200,
       names({"Still Water", "Tea"})},
      {"or with a blank",
       "GET",
       p + "&or=(name.eq.Still+Water,name.eq.Coffee)",
       {},
       "",
       200,
       names({"Coffee", "Still Water"})},
      {"%2B is a plus sign",
       "GET",
       p + "&last_updated=eq.2024-05-01T10:00:00%2B00:00&sku=eq.T1",
       {},
       "",
       200,
       names({"Tea"})},
      {"like with *", "GET", p + "&name=like.*Water", {}, "", 200, names({"Sparkling Water", "Still Water"})},
      {"like is case-sensitive", "GET", p + "&name=like.*water", {}, "", 200, json::array()},
      {"ilike", "GET", p + "&name=ilike.*TEA*", {}, "", 200, names({"Green Tea", "Tea"})},
      {"not.like", "GET", p + "&name=not.like.*Water", {}, "", 200, names({"Coffee", "Green Tea", "Tea"})},
      {"like in a logic tree",
       "GET",
       p + "&or=(name.like.Still*,sku.eq.C1)",
       {},
       "",
       200,
       names({"Coffee", "Still Water"})},
      {"match", "GET", p + "&name=match.^S", {}, "", 200, names({"Sparkling Water", "Still Water"})},
      {"imatch", "GET", p + "&name=imatch.^t", {}, "", 200, names({"Tea"})},
      {"fts with a config",
       "GET",
       p + "&name=fts(simple).water",
       {},
       "",
       200,
       names({"Sparkling Water", "Still Water"})},
      {"plfts with blanks",
       "GET",
       p + "&name=plfts(simple).still+water",
       {},
       "",
       200,
       names({"Still Water"})},
      {"wfts", "GET", p + "&name=wfts(simple).tea+-green", {}, "", 200, names({"Tea"})},
      {"isdistinct",
       "GET",
       p + "&sku=isdistinct.T1&price=lt.2",
       {},
       "",
       200,
       names({"Sparkling Water", "Still Water"})},
      {"cs on jsonb",
       "GET",
       "store?select=uuid&vector_clock=cs.{%22d1%22:1}",
       {},
       "",
       200,
       json::array({{{"uuid", store}}})},
      {"cd on jsonb",
       "GET",
       p + "&vector_clock=cd.{%22d1%22:1}&price=gt.2",
       {},
       "",
       200,
       names({"Coffee", "Green Tea"})},
      {"an operator not served", "GET", p + "&name=sl.(1,2)", {}, "", 400, {{"code", "PGRST100"}}},
      {"a filter on an embedded resource",
       "GET",
       "sale_item?select=quantity&product.name=eq.Tea",
       {},
       "",
       400,
       {{"code", "PGRST100"}}},
  });
}

TEST_F(PostgrestSurface, RangesAndCountsAnswerAsPostgrest) {
  // Range positions refer to this order, starting at 0 with Coffee and ending at 4 with Tea.
  const std::string p = "product?select=name&order=name";
  // Asks for the total, which then takes the place of the '*' after the slash in Content-Range.
  const httplib::Headers count = {{"Prefer", "count=exact"}};
  // Both ends of a range are included, so "0-1" means two rows. The count is asked for separately
  // because it changes the status as well as the header.
  auto range = [](const char* r, bool counted = false) {
    httplib::Headers h = {{"Range", r}, {"Range-Unit", "items"}};
    if (counted) h.emplace("Prefer", "count=exact");
    return h;
  };
  run({
      {"no range", "GET", p, {}, "", 200, nullptr, "0-4/*"},
      {"a range", "GET", p, range("0-1"), "", 200, names({"Coffee", "Green Tea"}), "0-1/*"},
      {"a counted range", "GET", p, range("0-1", true), "", 206, names({"Coffee", "Green Tea"}), "0-1/5"},
      {"an open range", "GET", p, range("3-", true), "", 206, names({"Still Water", "Tea"}), "3-4/5"},
      {"a range over all", "GET", p, range("0-9", true), "", 200, nullptr, "0-4/5"},
      {"a range past the end", "GET", p, range("7-9", true), "", 416, {{"code", "PGRST103"}}, "*/5"},
      {"a range backwards", "GET", p, range("3-1"), "", 416, {{"code", "PGRST103"}}},
      {"within limit and offset", "GET", p + "&limit=3&offset=1", range("2-9", true), "", 206,
       names({"Sparkling Water", "Still Water"}), "2-3/5"},
      {"limit and offset counted", "GET", p + "&limit=2&offset=1", count, "", 206,
       names({"Green Tea", "Sparkling Water"}), "1-2/5"},
      {"a filtered count", "GET", p + "&name=like.*Water", count, "", 200, nullptr, "0-1/2"},
      {"nothing counted", "GET", p + "&name=eq.Milk", count, "", 200, json::array(), "*/0"},
      {"a byte range is not ours", "GET", p, {{"Range", "bytes=0-3"}}, "", 200, nullptr, "0-4/*"},
      {"a count by HEAD", "HEAD", p, count, "", 200, nullptr, "0-4/5"},
  });
}

TEST_F(PostgrestSurface, TheObjectMediaTypeAnswersOneRowOrPgrst116) {
  // This Accept header asks for a bare object instead of a list, so the expectation of the first
  // case below is an object.
  const httplib::Headers one = {{"Accept", "application/vnd.pgrst.object+json"}};
  // Zero rows and several rows are the same error, PGRST116 with 406; the details tell how many
  // there were. A media type the gateway does not produce has a code of its own, PGRST107, so
  // clients can tell the two apart.
  run({
      {"one row",
       "GET",
       "product?select=name,price&name=eq.Tea",
       one,
       "",
       200,
       {{"name", "Tea"}, {"price", 2}}},
      {"no row",
       "GET",
       "product?select=name&name=eq.Milk",
       one,
       "",
       406,
       {{"code", "PGRST116"}, {"details", "The result contains 0 rows"}}},
      {"several rows", "GET", "product?select=name", one, "", 406, {{"code", "PGRST116"}}},
      {"a media type not served",
       "GET",
       "product?select=name",
       {{"Accept", "text/csv"}},
       "",
       406,
       {{"code", "PGRST107"}}},
  });
  // run() looks at no header but Content-Range, so the media type is checked here. The rfind at
  // position 0 is a test for the prefix and allows parameters such as a charset after it.
  Reply r = Caller::anon(store).send("GET", "product?select=name&name=eq.Tea", "", one);
  EXPECT_EQ(r.header("Content-Type").rfind("application/vnd.pgrst.object+json", 0), 0u);
}

TEST_F(PostgrestSurface, SelectTakesAliasesCastsAndEmbeddedResources) {
  // A single colon puts an alias before the column and a double colon a cast after it, so
  // label:name::text has both. The cast price comes back as the string "2", not the number 2. An
  // embedded row is an object when the key points to one row and a list when many rows point back.
  // Sorted by quantity the Coffee item with 1 comes first, which is why limit=1 leaves that one.
  // The part after '!' names the key column to follow.
  run({
      {"alias and casts",
       "GET",
       "product?select=code:sku,price::text,label:name::text&name=eq.Tea",
       {},
       "",
       200,
       json::array({{{"code", "T1"}, {"price", "2"}, {"label", "Tea"}}})},
      {"a cast that is not a type name",
       "GET",
       "product?select=price::text;drop",
       {},
       "",
       400,
       {{"code", "PGRST100"}}},
      {"to-one embedding",
       "GET",
       "sale_item?select=quantity,product(name)&order=quantity",
       {},
       "",
       200,
       json::array({{{"quantity", 1}, {"product", {{"name", "Coffee"}}}},
                    {{"quantity", 2}, {"product", {{"name", "Tea"}}}}})},
      {"to-many embedding",
       "GET",
       "sale?select=total,sale_item(quantity)&order=total",
       {},
       "",
       200,
       json::array({{{"total", 3}, {"sale_item", json::array({{{"quantity", 1}}})}},
                    {{"total", 4}, {"sale_item", json::array({{{"quantity", 2}}})}}})},
      {"embedding under an alias, by its key",
       "GET",
       "sale_item?select=quantity,item:product!product_uuid(n:name)&order=quantity&limit=1",
       {},
       "",
       200,
       json::array({{{"quantity", 1}, {"item", {{"n", "Coffee"}}}}})},
      {"embedding a store",
       "GET",
       "product?select=name,store(uuid)&name=eq.Tea",
       {},
       "",
       200,
       json::array({{{"name", "Tea"}, {"store", {{"uuid", store}}}}})},
      {"no relationship", "GET", "product?select=name,branch(name)", {}, "", 400, {{"code", "PGRST200"}}},
      {"JSON paths are not served",
       "GET",
       "product?select=vector_clock->d1",
       {},
       "",
       400,
       {{"code", "PGRST100"}}},
  });
}

TEST_F(PostgrestSurface, WritesTakeColumnListsDefaultsAndDelete) {
  // Asks for the written rows in the answer; a minimal write answers 204 without checking a body
  // here.
  const httplib::Headers rep = {{"Prefer", "return=representation"}};
  // The first row has a colour and the second has not, so the pair shows what a missing key
  // becomes. The text is sent twice, and expand() gives new uuids each time, so the second insert
  // does not collide with the first.
  const std::string two = R"([{"uuid":"{n}","store_uuid":"{store}","body":"two a","colour":"red"},)"
                          R"({"uuid":"{n}","store_uuid":"{store}","body":"two b"}])";
  // The order of these cases matters. "first" is inserted, turned green and deleted. The two sends
  // of the pair leave four notes, which the filter like.two* removes. "undone" must leave nothing,
  // because its 406 comes with the whole write rolled back. So "listed" is the one note left at
  // the end. A key missing from a row becomes null, or the column's default "yellow" under
  // missing=default; a key left out by columns= also gets the default, even though the body sent
  // "blue".
  run({
      {"insert with a column list", "POST", "note?select=body,pinned", rep,
       R"({"uuid":"{n}","store_uuid":"{store}","body":"first"})", 201,
       json::array({{{"body", "first"}, {"pinned", false}}})},
      {"missing keys are null", "POST", "note?select=colour", rep, two, 201,
       json::array({{{"colour", "red"}}, {{"colour", nullptr}}})},
      {"missing=default",
       "POST",
       "note?select=colour,pinned",
       {{"Prefer", "return=representation,missing=default"}},
       two,
       201,
       json::array({{{"colour", "red"}, {"pinned", false}}, {{"colour", "yellow"}, {"pinned", false}}})},
      {"columns= (names may be quoted) leaves other keys out", "POST",
       "note?columns=%22uuid%22,%22store_uuid%22,body&select=body,%22colour%22", rep,
       R"({"uuid":"{n}","store_uuid":"{store}","body":"listed","colour":"blue"})", 201,
       json::array({{{"body", "listed"}, {"colour", "yellow"}}})},
      {"update with a column list", "PATCH", "note?body=eq.first&select=colour", rep, R"({"colour":"green"})",
       200, json::array({{{"colour", "green"}}}), "0-0/*"},
      {"one object of a write of two undoes it",
       "POST",
       "note",
       {{"Prefer", "return=representation"}, {"Accept", "application/vnd.pgrst.object+json"}},
       R"([{"uuid":"{n}","store_uuid":"{store}","body":"undone"},{"uuid":"{n}","store_uuid":"{store}","body":"undone"}])",
       406,
       {{"code", "PGRST116"}}},
      {"nothing of it is left", "GET", "note?select=body&body=eq.undone", {}, "", 200, json::array()},
      {"delete with a filter", "DELETE", "note?body=eq.first&select=body", rep, "", 200,
       json::array({{{"body", "first"}}})},
      {"deleted", "GET", "note?select=body&body=eq.first", {}, "", 200, json::array()},
      {"delete, minimal", "DELETE", "note?body=like.two*", {}, "", 204, nullptr},
      {"what is left", "GET", "note?select=body", {}, "", 200, json::array({{{"body", "listed"}}})},
      {"a till may not delete synchronised rows",
       "DELETE",
       "product?name=eq.Tea",
       {},
       "",
       403,
       {{"code", "42501"}}},
      {"writes take no limit", "DELETE", "note?limit=1", {}, "", 400, {{"code", "PGRST100"}}},
  });
  // The 403 alone does not prove that nothing was deleted, so the row is read back, by the service
  // role.
  EXPECT_EQ(Caller::service().get("product" + query({{"uuid", "eq." + product["Tea"]}})).data().size(), 1u);
  // The service role deletes anything it names.
  Reply gone = Caller::service().del("product" + query({{"uuid", "eq." + product["Green Tea"]}}),
                                     "return=representation");
  // The status is 200 and not 204 because the deleted rows were asked for.
  EXPECT_EQ(gone.status, 200);
  // The answer must hold exactly the row that was named, so a delete that ignored its filter would
  // fail here.
  EXPECT_EQ(uuids_of(gone.data()), std::vector<std::string>{product["Green Tea"]});
}

TEST_F(PostgrestSurface, RpcByGetRunsReadOnly) {
  // Arguments come from the query as text and are converted to the declared types: 3 comes back as
  // a number and the braces as an object. The price limit of 2 excludes Tea, which costs exactly
  // 2. add_note shows the read-only rule from both sides: by GET it is refused with 405 and the
  // database's code 25006, by POST it runs and answers 1.
  run({
      {"a set-returning function",
       "GET",
       "rpc/products_cheaper_than?p_price=2",
       {},
       "",
       200,
       names({"Still Water", "Sparkling Water"})},
      {"arguments read as their types",
       "GET",
       "rpc/echo_request?p_text=hello+world&p_number=3&p_object={%22a%22:1}",
       {},
       "",
       200,
       {{"text", "hello world"}, {"number", 3}, {"object", {{"a", 1}}}}},
      {"an unknown argument",
       "GET",
       "rpc/echo_request?p_text=x&p_colour=red",
       {},
       "",
       404,
       {{"code", "PGRST202"}}},
      {"a function that writes", "GET", "rpc/add_note?p_body=x", {}, "", 405, {{"code", "25006"}}},
      {"the same by POST", "POST", "rpc/add_note", {}, R"({"p_body":"by post"})", 200, 1},
  });
}

// A name or value that is not UTF-8 is a bad request, not a server failure: the refusal is PostgREST's
// JSON 400, and no answer carries an exception's text in a header.
TEST_F(PostgrestSurface, TextThatIsNotUtf8IsRefusedWith400) {
  // A separate case type, because the fields differ from Case: what is checked is an error code,
  // and an empty one means that any code will do.
  struct Utf8Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    httplib::Headers headers;
    int status;
    std::string code;
  };
  // The bytes are wrong in different ways: FF, FE and 8E cannot begin a character, C3 alone lacks
  // its second byte, C0 AF is a longer form than allowed, and ED A0 80 encodes a surrogate. They
  // appear in each place a client can put text: column, order, select list, value, table,
  // function, argument, body and header. A broken body has its own code, PGRST102.
  const std::vector<Utf8Case> cases = {
      {"a filter's column", "GET", "product?%FF=eq.1", "", {}, 400, "PGRST100"},
      {"an order", "GET", "product?order=%8E", "", {}, 400, "PGRST100"},
      {"a select list", "GET", "product?select=name,%FFx", "", {}, 400, "PGRST100"},
      {"a select cut inside a character", "GET", "product?select=%C3", "", {}, 400, "PGRST100"},
      {"an overlong slash", "GET", "product?select=%C0%AF", "", {}, 400, "PGRST100"},
      {"a surrogate", "GET", "product?name=eq.%ED%A0%80", "", {}, 400, "PGRST100"},
      {"a filter's value", "GET", "product?name=eq.%FF", "", {}, 400, "PGRST100"},
      {"a write's filter", "PATCH", "product?%FF=eq.1", R"({"name":"x"})", {}, 400, "PGRST100"},
      {"a delete's filter", "DELETE", "product?uuid=eq.%FE", "", {}, 400, "PGRST100"},
      {"an rpc argument by GET", "GET", "rpc/echo_request?p_text=x&%FF=1", "", {}, 400, "PGRST100"},
      {"an rpc argument in the body", "POST", "rpc/echo_request", "{\"p_\xFF\":1}", {}, 400, "PGRST102"},
      {"a table", "GET", "%FF", "", {}, 400, "PGRST100"},
      {"a function", "POST", "rpc/echo%FF", "{}", {}, 400, "PGRST100"},
      {"a tenant header", "GET", "product?select=name", "", {{"x-store-uuid", "\xFF"}}, 400, "PGRST100"},
      // Echoed in the refusal: the byte goes out as U+FFFD.
      {"an Accept header", "GET", "product", "", {{"Accept", "text/\xFF"}}, 406, "PGRST107"},
      // UTF-8 passes, and a refusal that names it keeps it.
      {"a column of another alphabet", "GET", "product?select=%C3%A9t%C3%A9", "", {}, 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Targets and bodies go out as written, without expand(), so placeholders would not be
    // replaced here.
    Reply r = Caller::anon(store).send(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    // The parser itself rejects text that is not UTF-8, so getting an object also shows that the
    // refusal does not repeat the bad byte. The assertion below must come before body.value(),
    // which throws on anything but an object.
    const json body = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r.body;
    if (!c.code.empty()) {
      EXPECT_EQ(body.value("code", ""), c.code) << r.body;
    }
    EXPECT_TRUE(body.contains("message")) << r.body;
    // The HTTP library can report an uncaught exception in a header whose name contains EXCEPTION,
    // so such a header would show that the error escaped the gateway's own handling.
    for (const auto& [header, value] : r.headers)
      EXPECT_EQ(header.find("EXCEPTION"), std::string::npos) << header << ": " << value;
  }
  // The column does not exist, so this is a refusal too, but its message must hold the decoded
  // letters and neither percent codes nor replacement characters.
  EXPECT_NE(
      Caller::anon(store).send("GET", "product?select=%C3%A9t%C3%A9", "", {}).body.find("\u00e9t\u00e9"),
      std::string::npos)
      << "the name is echoed as sent";
  // The same target gives 400 with a valid key, as the case of the table above shows; without one
  // the caller learns nothing but 401.
  EXPECT_EQ(Caller::with_key("").send("GET", "%FF", "", {}).status, 401) << "the key is checked first";
  // The gateway goes on answering.
  EXPECT_EQ(Caller::anon(store).send("GET", "product?select=name&name=eq.Tea", "", {}).data(),
            names({"Tea"}));
}

TEST_F(PostgrestSurface, TheBearerTokenDecidesTheRole) {
  // The two keys are used both as apikey and as bearer token, so each case can set one against the
  // other.
  const std::string anon = cloud_env().anon_key, service = cloud_env().service_key;
  // A null role marks a refused case, where there is no role to compare.
  struct RoleCase {
    const char* name;
    httplib::Headers headers;
    int status;
    const char* role;
  };
  // When both headers are present the bearer decides, in either direction: a service apikey does
  // not raise an anon bearer. One header alone is enough. A wrong value in either one is a 401
  // even if the other is valid, and so is a scheme other than Bearer.
  const std::vector<RoleCase> cases = {
      {"anon apikey, service bearer",
       {{"apikey", anon}, {"Authorization", "Bearer " + service}},
       200,
       "kov_service"},
      {"service apikey, anon bearer",
       {{"apikey", service}, {"Authorization", "Bearer " + anon}},
       200,
       "kov_anon"},
      {"bearer alone", {{"Authorization", "Bearer " + service}}, 200, "kov_service"},
      {"apikey alone", {{"apikey", anon}}, 200, "kov_anon"},
      {"a wrong apikey", {{"apikey", "nope"}, {"Authorization", "Bearer " + anon}}, 401, nullptr},
      {"a wrong bearer", {{"apikey", anon}, {"Authorization", "Bearer nope"}}, 401, nullptr},
      {"not a bearer", {{"apikey", anon}, {"Authorization", "Basic " + anon}}, 401, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The caller gets an empty key so that the credentials come from the headers of the case.
    // echo_request reports the role the database sees, which tests the result and not just the
    // status.
    Reply r = Caller::with_key("").send("POST", "rpc/echo_request", R"({"p_text":"x"})", c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    // The test for null also keeps the comparison from reading a null pointer as a string.
    if (c.role) {
      EXPECT_EQ(r.data()["role"], c.role);
    }
  }
}

}  // namespace
}  // namespace kov::cloud::testing
