// Whether a key is the key of an encrypted database whose first page the library refuses.
//
// SQLCipher authenticates every page with an HMAC under a key derived from the passphrase and the
// file's salt (its first 16 bytes, kept in clear). A connection whose first read fails with "not a
// database" (SQLITE_NOTADB) has met a first page that does not authenticate under its key: either the
// key belongs to another file, or that one page is damaged. The library answers both alike, since it
// reads nothing past the first page. The other pages tell them apart: under the file's own key they
// still authenticate when only the first one is damaged; under another key (a database copied in from
// another till, a key file replaced) none does, as it does not for a file that is no encrypted database
// of ours at all. Damage that spares the first page is found by the integrity check, as before.
#pragma once

#include <string>

namespace kov::config {

enum class LaterPages {
  kOpen,        // a page past the first authenticates under the key: the key is the file's own
  kDoNotOpen,   // no page past the first does: the key is not this file's
  kCannotTell,  // a library of another page format, a file of one page, or the file unreadable
};

// Reads the page format (page size, key derivation rounds) from the library on a connection keyed with
// `key`, then checks the HMAC of up to 64 pages past the first, spread over the file, in the file's own
// bytes (the library is never asked to read it again). Never writes.
LaterPages key_on_later_pages(const std::string& db_path, const std::string& key);

}  // namespace kov::config
