/*
 * Builds error texts of the form "open /x: no such file or directory".
 */
#include "common/error.h"

#include <string.h>

#include "common/ascii.h"

namespace ovx {

std::string errnoText(int errnum) {
  // An unknown number has no description and gives a null pointer, so the number itself is shown.
  const char* desc = strerrordesc_np(errnum);
  return asciiLower(desc ? desc : "errno " + std::to_string(errnum));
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
