// Which exceptions a person may read. Most failures a step meets carry the wording of a library or of
// the database (a statement, a constraint's name, a parser's "stod"): that belongs in the log. A step
// that refuses its input from deep inside, where it cannot return a refusal, throws one of ours
// instead, whose text is a sentence written for the person who sent the input.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace kov::text {

// Marks an exception whose what() is a sentence of ours.
class Sentence {
 public:
  virtual ~Sentence() = default;
};

// An exception of the standard kind `Base` that carries a sentence of ours, so that handlers which
// tell a std::invalid_argument (the sender's to mend) from a std::runtime_error keep doing so.
template <class Base>
class Said : public Base, public Sentence {
 public:
  using Base::Base;
};

// Input that does not read (a number that is no number, a member missing), said in our words.
using InputError = Said<std::invalid_argument>;

inline bool is_said(const std::exception& error) { return dynamic_cast<const Sentence*>(&error) != nullptr; }

// What a person reads of `error`: the first line of its own text when that is a sentence of ours, else
// `sentence`, which says in our words what could not be done. The error's full text is the log's.
inline std::string shown_text(const std::exception& error, std::string sentence) {
  if (!is_said(error)) return sentence;
  const std::string text = error.what();
  return text.substr(0, text.find('\n'));
}

}  // namespace kov::text
