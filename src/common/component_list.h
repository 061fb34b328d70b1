// ComponentList: the ordered relative paths one run copies.
#pragma once

#include <string>
#include <vector>

namespace ovx {

// "/"-separated paths relative to the source root, no leading "/", copied in order.
using ComponentList = std::vector<std::string>;

}  // namespace ovx
