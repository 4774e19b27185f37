// The product lists and links of a category or a supplier, as the two pages answer them.
#include "routes/common/refusal.h"
#include "routes/inventory/catalogue.h"
#include "services/catalogue/fields.h"

namespace kov::routes::inventory {

namespace catalogue = services::catalogue;
using web::Request;
using web::Response;

// Serves both owner kinds: `owner_key` names the form field that holds the category's or
// supplier's uuid. The fields stay optional, so one the form left out reaches change_product_link
// as none and is judged there.
Response link_answer(Request& req, catalogue::LinkOwner owner, const std::string& owner_key) {
  catalogue::LinkChange change;
  change.owner = owner;
  change.owner_uuid = req.form().get(owner_key);
  change.product_uuid = req.form().get("product_uuid");
  change.action = req.form().get("action");
  auto changed = catalogue::change_product_link(catalogue_db(req), catalogue_store(req), change);
  // A refusal keeps the same JSON shape as a success; its kind alone picks the HTTP status.
  if (!changed)
    return web::jsonify({{"success", false}, {"message", changed.refusal().message}},
                        common::http_status(changed.refusal().kind));
  return web::jsonify({{"success", true}, {"message", changed.value()}});
}

// Here the owner's uuid comes from the path, not the form. The caller also names the answer's
// keys: `kind` "category" gives "category_name", which `in_name` and `out_name` must not repeat.
Response linked_answer(Request& req, catalogue::LinkOwner owner, const std::string& owner_key,
                       const std::string& in_name, const std::string& out_name, const std::string& kind) {
  auto lists =
      catalogue::linked_products(catalogue_db(req), catalogue_store(req), owner, path_arg(req, owner_key));
  if (!lists)
    return web::jsonify({{"success", false}, {"message", lists.refusal().message}},
                        common::http_status(lists.refusal().kind));
  Json in = Json::array(), out = Json::array();
  // Only linked products carry price and quantity; a missing name becomes "" and a missing price
  // 0.
  for (const auto& p : lists->linked)
    in.push_back({{"name", p->name.value_or("")},
                  {"price", p->selling_price.value_or(0.0)},
                  {"quantity", catalogue::three_decimals(p->stock)},
                  {"uuid", p->uuid}});
  for (const auto& p : lists->unlinked) out.push_back({{"name", p->name.value_or("")}, {"uuid", p->uuid}});
  return web::jsonify({{kind + "_name", lists->owner_name}, {in_name, in}, {out_name, out}});
}

}  // namespace kov::routes::inventory
