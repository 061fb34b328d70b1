// Test support: the program's console output as lines, each elapsed time checked and
// masked, and the lines a run must print.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ovx::test {

inline constexpr char kCopyingFromTo[] = "Copying files from /opt/session-components to /mnt/init";

std::vector<std::string> splitLines(const std::string& text);

// The nanoseconds of an elapsed-time text (999ns, 1.5µs, 2m3.0004s, ...), or nothing
// when it is not one the program may print.
std::optional<int64_t> parseDuration(std::string s);

// The console lines with each elapsed-time text checked (a malformed one fails the
// test) and replaced by "<d>"; the durations are returned in order. Output that does
// not end with a newline gets a last line "<no newline at end>".
std::vector<std::string> shapeOf(const std::string& out, std::vector<int64_t>* durations = nullptr);

// The lines of a run up to a complete copy.
std::vector<std::string> copiedShape();

// The lines of a complete run, durations as "<d>": the deps-only line when
// depsOnlyType is set, the name-service line when nssAddress is.
std::vector<std::string> successShape(const std::string& depsOnlyType = "", const std::string& nssAddress = "");

}  // namespace ovx::test
