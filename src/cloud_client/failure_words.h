// What a failed sync cycle means for the shop, in the till's own sentences, by the kind of the cloud's
// failure: the sync page shows these, never the cloud's answer (a status line, a JSON body), which goes
// to the log. Here, below both the sync engine that words its failures and the sync pages.
#pragma once

#include <exception>
#include <string>

namespace kov::cloud_client {

// The sentence of a failed sync cycle: what went wrong, whether the changes are kept, and what the
// owner can do. A failure that is not the cloud's (the till's own database) keeps its person text.
std::string cycle_failure_words(const std::exception& error);
// The sentence of a cycle whose requests were answered with nothing the till could read (a page of a
// hotel's network, a cut-off body).
std::string unreadable_answer_words();

}  // namespace kov::cloud_client
