#include "common/error.h"

#include <string.h>

namespace ovx {

std::string errnoText(int errnum) {
  const char* desc = strerrordesc_np(errnum);
  std::string text = desc ? desc : "errno " + std::to_string(errnum);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

Error Error::system(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += errnoText(errnum);
  return Error(std::move(text));
}

Error Error::wrap(std::string_view prefix) const {
  std::string text(prefix);
  text += text_;
  return Error(std::move(text));
}

}  // namespace ovx
