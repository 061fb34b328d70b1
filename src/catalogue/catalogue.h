// The built-in catalogue: which component paths each session type needs.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/component_list.h"
#include "common/error.h"

namespace ovx {

using SessionMap = std::map<std::string, ComponentList, std::less<>>;

// The architecture this program was built for; only "amd64" adds entries.
#if defined(__x86_64__)
inline constexpr std::string_view buildArch = "amd64";
#elif defined(__aarch64__)
inline constexpr std::string_view buildArch = "arm64";
#else
inline constexpr std::string_view buildArch = "unknown";
#endif

// Both maps built afresh, full lists first; every list is its own copy.
std::pair<SessionMap, SessionMap> buildSessionDeps(std::string_view arch);

// The list for the run; prints the deps-only line when that list is chosen.
[[nodiscard]] Result<ComponentList> getFilesToCopy(std::string_view sessionType, std::string_view depsOnly,
                                                   std::string_view arch);

}  // namespace ovx
