// The products the till sells, as its selling page's script loads them.
#pragma once

#include <string>

#include "platform/orm/session.h"

namespace kov::services::sales {

// The store's sellable products (active or in stock, not deleted), each with its active bulk units,
// as the JSON text of their list, ordered by name. Read straight from two statements and written as
// the rows come: the list is ten thousand products on a busy store, and loading each as a session
// record, or building the document tree to dump it, costs more than the whole answer may. Each value
// goes through its column, as a loaded record's would; the text is the one a dump of the records would
// be (keys in the dump's sorted order, its number and string forms).
std::string sellable_products_text(orm::Session& session, const std::string& store);

}  // namespace kov::services::sales
