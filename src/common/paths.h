// Lexical "/"-separated path helpers; none of them touches the disk.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace ovx {

// Shortest lexically equal path: repeated "/" collapse, "." drops, "name/.." cancels,
// ".." at the root drops, no trailing "/"; "" becomes ".".
std::string cleanPath(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string joinPath(std::initializer_list<std::string_view> elems);

// Everything before the last element, cleaned; "." for a bare name.
std::string parentDir(std::string_view path);

// The last element after trailing "/" are dropped; "/" for the root, "." for "".
std::string baseName(std::string_view path);

// The path of target relative to base (both cleaned first), or nothing when one
// is absolute and the other is not, or when base climbs out with "..".
std::optional<std::string> relativePath(std::string_view base, std::string_view target);

}  // namespace ovx
