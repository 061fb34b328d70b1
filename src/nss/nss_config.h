// The in-session name-service client's token file and configuration file.
#pragma once

#include <string>
#include <string_view>

#include "common/claim.h"
#include "common/error.h"

namespace ovx {

inline constexpr std::string_view INSTALL_PREFIX = "/usr/lib/vantor-server";
inline constexpr std::string_view NSS_CONF_PATH = "/usr/lib/vantor-server/nss/brammock-nss.conf";
inline constexpr std::string_view NSS_TOKEN_PATH = "/usr/lib/vantor-server/nss/user-token";
inline constexpr std::string_view NSS_CACHE_DIR = "/tmp/ovx-nss-cache";

// Both BRAMMOCK_NSS_SERVER_ADDRESS and BRAMMOCK_NSS_USER_TOKEN are non-empty.
bool nssConfigured();

// A path under INSTALL_PREFIX mapped to the same place under targetRoot; any other
// path comes back unchanged.
std::string translateToInitPath(std::string_view sessionPath, std::string_view targetRoot);

// "1" for "", 1, true, yes, on (ASCII case folded); else "0". White space around the
// value, ASCII or any other Unicode White_Space character in UTF-8 (a no-break space
// pasted from a web page), is ignored.
std::string normalizeVerifySsl(std::string_view value);

// The configuration text for the given values (no checks, no I/O).
std::string buildNssConfigText(std::string_view serverAddress, std::string_view verify, bool cacheEnabled,
                               std::string_view ttl);

// When nssConfigured(): refuses a server address, or (cache on) a TTL, holding a line
// break, which would add lines to the configuration file. Reads only the environment, so
// a run can refuse before it writes anything.
[[nodiscard]] Result<void> validateNssValues();

// When nssConfigured(): writes nss/user-token and nss/brammock-nss.conf under
// targetRoot and prints where. Does nothing otherwise. The token is never printed.
// Claim::runsOwn: the run found targetRoot empty and made what is in it, so an nss
// directory already there was planted by someone else and is refused
// ("mkdir <dir>: file exists"); otherwise an existing one is written into.
[[nodiscard]] Result<void> renderNssConfig(const std::string& targetRoot, Claim claim = Claim::any);

}  // namespace ovx
