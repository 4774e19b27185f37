/*
 * Picks the text by the error's dynamic type and cuts it before the first newline, if any.
 */
#include "platform/orm/errors.h"

namespace kov::orm {

std::string person_text(const std::exception& error) {
  const auto* data_error = dynamic_cast<const Error*>(&error);
  const std::string text = data_error ? data_error->message() : std::string(error.what());
  return text.substr(0, text.find('\n'));
}

}  // namespace kov::orm
