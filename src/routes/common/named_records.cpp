/*
 * Stops a request whose declared values name no visible record before its handler runs. The hook
 * from named_record_check asks the application which values the endpoint declares, read_values
 * collects their texts from the path, query, form or JSON body, and names_record looks each one up
 * through the table in lookups(). The first declaration that fails is answered by its own
 * not_found handler; the functions at the end build such handlers.
 */
#include "routes/common/named_records.h"

#include <functional>
#include <map>
#include <vector>

#include "config/logging_config.h"
#include "decorators/signed_in_user.h"
#include "models/catalogue.h"
#include "models/finance.h"
#include "models/stock_sales.h"
#include "models/tenancy.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/http_error.h"
#include "routes/common/actor.h"

namespace kov::routes::common {
namespace {

// The std::function hides the model type, so one map can hold the queries of all the models.
struct Lookup {
  std::string table;
  std::function<bool(orm::Session&, const std::string& uuid, const std::optional<std::string>& store)> finds;
};

// A row of T under that key that the store sees (its own, or one without a store).
template <class T>
Lookup scoped_row() {
  return {T::orm_table().name(),
          [](orm::Session& session, const std::string& uuid, const std::optional<std::string>& store) {
            orm::Query<T> query = session.query<T>();
            query.where("uuid = :named_uuid", {{"named_uuid", uuid}});
            // Without a store the condition is left out and a row of any store counts. The
            // brackets keep the OR alternatives together, apart from the uuid condition.
            if (store)
              query.where("(store_uuid = :named_store OR store_uuid IS NULL OR store_uuid = '')",
                          {{"named_store", *store}});
            return query.count() > 0;
          }};
}

// Built on the first call and only read afterwards; C++ makes that first initialisation
// thread-safe. A kind left out of this table, such as cart, is skipped by the hook, so a new kind
// that needs the check must be added here.
const std::map<std::string, Lookup>& lookups() {
  static const std::map<std::string, Lookup> table = {
      {kinds::product, scoped_row<models::Product>()},
      {kinds::category, scoped_row<models::Category>()},
      {kinds::supplier, scoped_row<models::Supplier>()},
      {kinds::bulk_price, scoped_row<models::BulkPrice>()},
      {kinds::stock_movement, scoped_row<models::StockMovement>()},
      {kinds::missing_stock, scoped_row<models::MissingStock>()},
      {kinds::customer, scoped_row<models::Customer>()},
      {kinds::sale, scoped_row<models::Sale>()},
      {kinds::sale_item, scoped_row<models::SaleItem>()},
      {kinds::shift, scoped_row<models::POSShift>()},
      {kinds::expense_category, scoped_row<models::ExpenseCategory>()},
      {kinds::expense, scoped_row<models::Expense>()},
      {kinds::asset, scoped_row<models::Asset>()},
      {kinds::purchase, scoped_row<models::PurchaseExpense>()},
      {kinds::purchase_item, scoped_row<models::PurchaseExpenseItem>()},
      {kinds::financial_instrument, scoped_row<models::FinancialInstrument>()},
      {kinds::equity_transaction, scoped_row<models::OwnerEquityTransaction>()},
      {kinds::branch, scoped_row<models::Branch>()},
      {kinds::user, scoped_row<models::User>()},
      {kinds::device, scoped_row<models::DeviceRegistry>()},
      // A store sees itself only.
      {kinds::store,
       {models::Store::orm_table().name(),
        [](orm::Session& session, const std::string& uuid, const std::optional<std::string>& store) {
          // For a store the uuid is itself the scope, so it is compared directly instead of
          // through a store_uuid column; the row must still exist.
          if (store && uuid != *store) return false;
          return session.query<models::Store>().where("uuid = :named_uuid", {{"named_uuid", uuid}}).count() >
                 0;
        }}},
  };
  return table;
}

// A value of the request as the check reads it: absent (the route decides what a missing value
// means), or each text it holds; a value that is no text (a number, a list, an object) names nothing.
struct Values {
  std::vector<std::string> texts;
  // Once set, this fails the whole value whatever the texts hold: a list of "a" and 5 yields the
  // text "a" and true, and is refused without a lookup.
  bool names_nothing = false;
};

// Null and the empty string add nothing and so count as absent; a number, boolean, list or object
// sets the flag.
void add_json_value(const web::Json& value, Values& out) {
  if (value.is_null()) return;
  if (!value.is_string()) {
    out.names_nothing = true;
    return;
  }
  const auto& text = value.get_ref<const std::string&>();
  if (!text.empty()) out.texts.push_back(text);
}

// "list[]" and "list[].name" walk the members of the array "list"; anything else is a member.
void read_json(const web::Json& body, const std::string& field, Values& out) {
  // A body of another shape adds nothing, so the check passes and the route has to deal with it.
  if (!body.is_object()) return;
  const std::size_t brackets = field.find("[]");
  if (brackets == std::string::npos) {
    if (auto it = body.find(field); it != body.end()) add_json_value(*it, out);
    return;
  }
  auto list = body.find(field.substr(0, brackets));
  if (list == body.end() || !list->is_array()) return;
  // The member's name starts after "[]." : in "items[].uuid" the brackets are at 5, so it is read
  // from 8 as "uuid". "items[]" leaves it empty, and the elements themselves are read.
  const std::string member = field.size() > brackets + 3 ? field.substr(brackets + 3) : "";
  // When a member is wanted, elements that are no objects or lack it are passed over, not refused.
  for (const auto& element : *list) {
    if (member.empty()) {
      add_json_value(element, out);
    } else if (element.is_object()) {
      if (auto it = element.find(member); it != element.end()) add_json_value(*it, out);
    }
  }
}

// A repeated key contributes each of its values, and blank ones are dropped as absent.
void read_texts(const std::vector<std::string>& values, Values& out) {
  for (const auto& v : values)
    if (!v.empty()) out.texts.push_back(v);
}

Values read_values(web::Request& req, const web::NamedRecord& named) {
  Values out;
  switch (named.place) {
    case web::Place::path: {
      const auto& args = req.view_args();
      // Path arguments are held as JSON values, so one that is a number rather than text fails the
      // check.
      if (auto it = args.find(named.field); it != args.end()) add_json_value(*it, out);
      break;
    }
    case web::Place::query:
      read_texts(req.args().getlist(named.field), out);
      break;
    case web::Place::form:
      try {
        read_texts(req.form().getlist(named.field), out);
      } catch (const web::HTTPException&) {
        // A body that cannot be read is the route's to refuse.
      }
      break;
    case web::Place::json:
      if (auto body = req.json_silent()) read_json(*body, named.field, out);
      break;
  }
  return out;
}

}  // namespace

bool checked_by_lookup(const std::string& kind) { return lookups().count(kind) > 0; }

bool names_record(orm::Session& session, const std::string& kind, const std::string& uuid,
                  const std::optional<std::string>& store) {
  auto it = lookups().find(kind);
  // A key is at most a uuid's 36 characters: a longer text names nothing and is not looked up.
  if (it == lookups().end() || uuid.size() > 64) return false;
  return it->second.finds(session, uuid, store);
}

std::string table_of_kind(const std::string& kind) {
  auto it = lookups().find(kind);
  return it == lookups().end() ? std::string() : it->second.table;
}

// The hook returns nullopt to let the request go on, or a response that is sent in place of the
// handler's.
web::BeforeRequestHook named_record_check() {
  return [](web::Request& req) -> std::optional<web::Response> {
    if (req.endpoint().empty()) return std::nullopt;
    const auto declared = req.app().named_records_of(req.endpoint());
    if (declared.empty() || !decorators::current_user_record(req)) return std::nullopt;
    // Worked out once for all the declarations; a user without a store is checked against the
    // till's own.
    const std::optional<std::string> store = actor_of(req).store_uuid;
    for (const web::NamedRecord* named : declared) {
      // A declaration without a not_found handler has no answer to give, so it is left to the
      // route, as is a kind outside the table.
      if (!named->not_found || !checked_by_lookup(named->kind)) continue;
      const Values values = read_values(req, *named);
      // An absent value has no texts, so the loop does not run and it passes. With two texts, both
      // must be found; the first miss ends the loop.
      bool found = !values.names_nothing;
      for (std::size_t i = 0; found && i < values.texts.size(); ++i)
        found = names_record(decorators::request_session(req), named->kind, values.texts[i], store);
      if (found) continue;
      // The log gives the place, field and kind, but not the text that was sent.
      config::get_logger("app")->info("Refused {}: its {} value {} names no {} of the store", req.log_name(),
                                      web::place_name(named->place), named->field, named->kind);
      return named->not_found(req);
    }
    return std::nullopt;
  };
}

// Status and body are held by value because the handler outlives this call and may answer many
// requests.
web::Handler json_answer(int status, web::Json body) {
  return [status, body = std::move(body)](web::Request&) { return web::jsonify(body, status); };
}

web::Handler flash_answer(std::string message, std::string endpoint, std::initializer_list<const char*> args,
                          std::string category) {
  // Copied into owned strings because the array behind an initializer_list lasts only as long as
  // the caller's expression, while the handler is kept.
  std::vector<std::string> names(args.begin(), args.end());
  return [message = std::move(message), endpoint = std::move(endpoint), names = std::move(names),
          category = std::move(category)](web::Request& req) {
    web::Json values = web::Json::object();
    // A name the current request has no path argument for is skipped, so the URL is built without
    // it.
    for (const auto& name : names)
      if (auto it = req.view_args().find(name); it != req.view_args().end()) values[name] = *it;
    web::flash(req, message, category);
    return web::redirect(req.app().url_for(endpoint, values));
  };
}

web::Handler not_found_page(std::string sentence) {
  // The return type must be written out: the body only aborts and has no return statement, so it
  // would otherwise be deduced as void and not fit a handler.
  return [sentence = std::move(sentence)](web::Request&) -> web::Response { web::abort(404, sentence); };
}

}  // namespace kov::routes::common
