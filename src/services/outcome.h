// What a shop operation answers: its result, or a refusal that says why in words a user can read. A
// refusal changes nothing: the operation has rolled back whatever it began.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace kov::services {

enum class RefusalKind {
  invalid,    // the input breaks a rule (a missing field, a quantity below zero, not enough stock)
  not_found,  // a record the input names does not exist, or not in the actor's store
  conflict,   // the record is in a state that forbids it (a closed shift, a paid purchase)
  forbidden,  // the actor may not do it
  failed,     // the database refused the write
};

struct Refusal {
  RefusalKind kind = RefusalKind::invalid;
  std::string message;
};

inline Refusal refuse(RefusalKind kind, std::string message) { return Refusal{kind, std::move(message)}; }
inline Refusal refuse(std::string message) { return Refusal{RefusalKind::invalid, std::move(message)}; }

template <class T>
class Outcome {
 public:
  Outcome(T value) : state_(std::move(value)) {}
  Outcome(Refusal refusal) : state_(std::move(refusal)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Refusal& refusal() const { return std::get<1>(state_); }

 private:
  std::variant<T, Refusal> state_;
};

// The result of an operation that has nothing to answer but success.
struct Done {};

}  // namespace kov::services
