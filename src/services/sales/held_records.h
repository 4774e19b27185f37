// The records a sale of many lines reads or writes line by line: read in few statements, and held by
// the session only while they are needed.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/catalogue.h"
#include "models/stock_sales.h"
#include "platform/orm/orm.h"

namespace kov::services::sales {

// The products of these keys (deleted or not) by uuid, read by one statement per slice of keys rather
// than one per line, and held by the session. `store` (as store_value gives it) keeps that store's
// products and those without a store; without it every product of those keys is read.
std::map<std::string, std::shared_ptr<models::Product>> products_by_uuid(
    orm::Session& session, const std::vector<std::string>& uuids,
    const std::optional<orm::Value>& store = std::nullopt);

// The products of a sale's lines, as products_by_uuid reads them.
std::map<std::string, std::shared_ptr<models::Product>> products_of_items(
    orm::Session& session, const std::vector<std::shared_ptr<models::SaleItem>>& items,
    const std::optional<orm::Value>& store = std::nullopt);

// The selling units of the products whose line names a unit other than the product's base unit, read
// by one statement per slice of products, so that converting each line's units asks nothing more.
void load_line_units(orm::Session& session,
                     const std::vector<std::pair<std::shared_ptr<models::Product>, std::string>>& line_units);

// Lets the session go of records whose rows are written and that nothing reads from the session again.
// Each statement first looks through every record the session holds for changes to write, so a sale
// of a thousand lines that kept every line, movement and product would pay for all the lines before
// at every line. A record with a change still to write is kept, and answered, so that the caller can
// let it go once a later statement has written it; nothing is lost.
std::vector<std::shared_ptr<orm::Record>> let_go(orm::Session& session,
                                                 const std::vector<std::shared_ptr<orm::Record>>& records);

// Takes a record the session let go back into it before it is changed, so that its change is written.
void hold_again(orm::Session& session, const std::shared_ptr<orm::Record>& record);

}  // namespace kov::services::sales
