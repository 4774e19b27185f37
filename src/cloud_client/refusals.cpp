#include "cloud_client/refusals.h"

#include <initializer_list>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "cloud_client/supabase_client.h"
#include "platform/json/input.h"
#include "platform/text/text.h"

namespace kov::cloud_client {
namespace {

using Json = nlohmann::json;

bool holds_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

void add_words(std::string_view text, std::vector<std::string>& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !is_word_char(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && is_word_char(text[i])) ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
}

// Five digits or capital letters: the form of an SQL state ("23503", "P0001", "42P01").
bool is_sql_state(std::string_view code) {
  if (code.size() != 5) return false;
  for (char c : code)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

// PostgreSQL's wording of the two states the till decides on, for an answer that sends no state.
std::string state_of_wording(std::string_view text) {
  // Both in one text is read as the missing parent: the push then sends each record on its own.
  if (text.find("violates foreign key constraint") != std::string_view::npos)
    return std::string(sql_state::kForeignKeyViolation);
  if (text.find("duplicate key value violates unique constraint") != std::string_view::npos)
    return std::string(sql_state::kUniqueViolation);
  return "";
}

// The name PostgreSQL quotes after "unique constraint".
std::string unique_constraint_of(std::string_view text) {
  static constexpr std::string_view kLead = "unique constraint \"";
  const std::size_t at = text.find(kLead);
  if (at == std::string_view::npos) return "";
  const std::size_t start = at + kLead.size();
  const std::size_t end = text.find('"', start);
  return end == std::string_view::npos ? "" : std::string(text.substr(start, end - start));
}

// The column a refusal says the table lacks: PostgREST's own words, or PostgreSQL's.
std::string missing_column_of(const std::string& text) {
  if (std::optional<std::string> column = SupabaseClient::extract_unknown_column(text)) return *column;
  static const std::regex pattern(R"re(column (?:[A-Za-z0-9_]+\.)?"?([A-Za-z0-9_]+)"? does not exist)re");
  std::smatch match;
  if (std::regex_search(text, match, pattern)) return match[1].str();
  return "";
}

std::string text_member(const Json& body, const char* name) {
  auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}


// --- The words of a failure -------------------------------------------------------------------------

// What the rules of a call read of one failure: the cloud's answer, when the failure carries one read
// from JSON, else the failure's own text.
struct Failure {
  const CloudError* cloud = nullptr;    // null: not a failure of the cloud client
  const CloudAnswer* answer = nullptr;  // null: no answer read into members
  std::string text;      // the answer's members, or the failure's text, as the rules look for words in
  std::string any_case;  // `text` in lower case

  explicit Failure(const std::exception& error) : cloud(dynamic_cast<const CloudError*>(&error)) {
    if (cloud && cloud->answer().read) {
      answer = &cloud->answer();
      text = answer->code + "\n" + answer->message + "\n" + answer->details + "\n" + answer->hint;
    } else {
      text = error.what();
    }
    any_case = text::lower(text);
  }

  bool kind_is(CloudFailureKind kind) const { return cloud && cloud->kind() == kind; }
  // A marker as written: a word of the answer, or anywhere in a failure's text.
  bool marker(std::string_view m) const { return answer ? answer->has_marker(m) : holds_any(text, {m}); }
  // A marker in any case; `m` in lower case.
  bool marker_any_case(std::string_view m) const {
    return answer ? answer->has_marker_any_case(m) : holds_any(any_case, {m});
  }
};

}  // namespace

// --- The cloud's answer -----------------------------------------------------------------------------

bool CloudAnswer::has_marker(std::string_view marker) const {
  for (const std::string& word : markers)
    if (word == marker) return true;
  return false;
}

bool CloudAnswer::has_marker_any_case(std::string_view marker) const {
  for (const std::string& word : markers)
    if (text::iequals(word, marker)) return true;
  return false;
}

CloudAnswer CloudAnswer::of_body(std::string_view body) {
  CloudAnswer answer;
  const kov::json::input::Parsed parsed_body = kov::json::input::parse(body);
  const Json& parsed = parsed_body.value;
  std::string words_of;  // where the state, the column and the constraint are read from
  if (parsed.is_object()) {
    answer.read = true;
    answer.code = text_member(parsed, "code");
    answer.message = text_member(parsed, "message");
    answer.details = text_member(parsed, "details");
    answer.hint = text_member(parsed, "hint");
    for (const std::string* part : {&answer.code, &answer.message, &answer.details, &answer.hint})
      add_words(*part, answer.markers);
    words_of = answer.message + "\n" + answer.details + "\n" + answer.hint;
  } else {
    words_of = std::string(body);
  }
  answer.sql_state = is_sql_state(answer.code) ? answer.code : state_of_wording(words_of);
  answer.column = missing_column_of(words_of);
  if (answer.sql_state == sql_state::kUniqueViolation) answer.constraint = unique_constraint_of(words_of);
  return answer;
}

const Json& bulk_answer_list(const Json& object, const char* name) {
  static const Json empty = Json::array();
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return empty;
  if (!it->is_array())
    throw std::runtime_error(std::string("sync_bulk_upsert answer: '") + name + "' is not an array");
  return *it;
}

std::optional<BatchError> table_error(const Json& answer, const std::string& table) {
  if (!answer.is_object()) return std::nullopt;
  for (const Json& entry : bulk_answer_list(answer, "errors")) {
    if (!entry.is_object()) throw std::runtime_error("sync_bulk_upsert answer: an error is not a mapping");
    if (entry.value("table", Json()) != table) continue;
    BatchError out;
    auto text = entry.find("error");
    if (text != entry.end() && !text->is_null()) {
      if (!text->is_string()) throw std::runtime_error("sync_bulk_upsert answer: an error text is not text");
      out.text = text->get<std::string>();
    }
    out.code = text_member(entry, "code");
    if (is_sql_state(out.code)) {
      out.sql_state = out.code;
    } else if (out.text.size() > 6 && out.text.compare(5, 2, ": ") == 0 &&
               is_sql_state(std::string_view(out.text).substr(0, 5))) {
      out.sql_state = out.text.substr(0, 5);
    } else if (names_missing_parent(out.text)) {
      out.sql_state = sql_state::kForeignKeyViolation;
    }
    if (out.sql_state == sql_state::kUniqueViolation) out.constraint = unique_constraint_of(out.text);
    return out;
  }
  return std::nullopt;
}

bool names_missing_parent(std::string_view text) {
  return holds_any(text, {sql_state::kForeignKeyViolation}) || holds_any(text::lower(text), {"foreign key"});
}

// --- What each call's callers read ------------------------------------------------------------------

ActivationFailure activation_failure(const std::exception& error) {
  const Failure f(error);
  if (f.marker("INVALID_CODE")) return ActivationFailure::kInvalidCode;
  if (f.marker("STORE_NOT_FOUND") || f.marker("BRANCH_NOT_FOUND"))
    return ActivationFailure::kStoreOrBranchNotFound;
  // A function the cloud does not offer says so by its kind; the lower-case words are matched in any
  // case, so "Store Not Found" without its marker reads as a missing service, never as a missing store.
  const bool status_404 = f.cloud && f.cloud->status() == 404;
  if (f.kind_is(CloudFailureKind::kNotOffered) || status_404 || holds_any(f.any_case, {"not found"}) ||
      f.marker("404"))
    return ActivationFailure::kServiceUnavailable;
  if (holds_any(f.any_case, {"timeout", "connection"})) return ActivationFailure::kNoConnection;
  return ActivationFailure::kOther;
}

OnboardingFailure onboarding_failure(const std::exception& error) {
  const Failure f(error);
  return f.marker_any_case("username_taken") || f.marker_any_case("email_taken") ||
                 f.marker_any_case("duplicate")
             ? OnboardingFailure::kDuplicate
             : OnboardingFailure::kOther;
}

OwnerRegistrationFailure owner_registration_failure(const std::exception& error) {
  const Failure f(error);
  return f.marker_any_case("username_taken") ? OwnerRegistrationFailure::kAlreadyRegistered
                                             : OwnerRegistrationFailure::kOther;
}

StoreWriteFailure store_write_failure(const std::exception& error) {
  const Failure f(error);
  const bool unique_violation =
      f.answer ? f.answer->sql_state == sql_state::kUniqueViolation : holds_any(f.text, {"duplicate key"});
  if (f.marker("DUPLICATE") || unique_violation) return StoreWriteFailure::kDuplicate;
  if (f.marker("OWNER_NOT_FOUND")) return StoreWriteFailure::kOwnerNotFound;
  return StoreWriteFailure::kOther;
}

UserWriteFailure user_write_failure(const std::exception& error) {
  const Failure f(error);
  // The cloud names its one-column unique keys uq_<table>_<column>; PostgREST answers a unique
  // violation with 409.
  return f.answer && f.cloud->status() == 409 && f.answer->sql_state == sql_state::kUniqueViolation &&
                 f.answer->constraint == "uq_user_username"
             ? UserWriteFailure::kUsernameTaken
             : UserWriteFailure::kOther;
}

ProbeFailure probe_failure(const std::exception& error) {
  const Failure f(error);
  return holds_any(f.any_case, {"timeout", "timed out", "connection"}) ? ProbeFailure::kNoConnection
                                                                       : ProbeFailure::kOther;
}

}  // namespace kov::cloud_client
