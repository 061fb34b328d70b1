#include "nss/nss_config.h"

#include <errno.h>

#include <cstddef>

#include "common/ascii.h"
#include "common/console.h"
#include "common/env.h"
#include "common/fs.h"
#include "common/paths.h"
#include "common/unique_fd.h"
#include "nss/atomic_write.h"

namespace ovx {
namespace {

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The length of the white space character that s is, in UTF-8, or 0: the ASCII ones and
// every other Unicode White_Space character (NEL, no-break space, ogham space mark, the
// spaces from en quad to hair space, line and paragraph separators, narrow no-break,
// medium mathematical and ideographic space).
size_t whiteSpaceLength(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.size() == 1) return (b(0) == ' ' || (b(0) >= '\t' && b(0) <= '\r')) ? 1 : 0;
  if (s.size() == 2) return b(0) == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0) ? 2 : 0;
  if (s.size() != 3) return 0;
  const bool spaces = b(0) == 0xe2 && b(1) == 0x80 &&
                      ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf);
  const bool yes = spaces || (b(0) == 0xe1 && b(1) == 0x9a && b(2) == 0x80) ||
                   (b(0) == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) || (b(0) == 0xe3 && b(1) == 0x80 && b(2) == 0x80);
  return yes ? 3 : 0;
}

std::string_view trimWhiteSpace(std::string_view v) {
  for (bool more = true; more && !v.empty();) {
    more = false;
    for (size_t n = 1; n <= 3 && n <= v.size(); ++n) {
      if (whiteSpaceLength(v.substr(0, n)) != 0) {
        v.remove_prefix(n);
        more = true;
        break;
      }
    }
  }
  for (bool more = true; more && !v.empty();) {
    more = false;
    for (size_t n = 1; n <= 3 && n <= v.size(); ++n) {
      if (whiteSpaceLength(v.substr(v.size() - n)) != 0) {
        v.remove_suffix(n);
        more = true;
        break;
      }
    }
  }
  return v;
}

}  // namespace

bool nssConfigured() {
  return !envValue("BRAMMOCK_NSS_SERVER_ADDRESS").empty() && !envValue("BRAMMOCK_NSS_USER_TOKEN").empty();
}

std::string translateToInitPath(std::string_view sessionPath, std::string_view targetRoot) {
  auto rel = relativePath(INSTALL_PREFIX, sessionPath);
  // Only a leading ".." element leaves the prefix; a name like "..cache" is inside it.
  if (!rel || *rel == ".." || rel->starts_with("../")) return std::string(sessionPath);
  return joinPath({targetRoot, *rel});
}

std::string normalizeVerifySsl(std::string_view value) {
  const std::string_view trimmed = trimWhiteSpace(value);
  if (trimmed.empty()) return "1";
  const std::string v = asciiLower(trimmed);
  return (v == "1" || v == "true" || v == "yes" || v == "on") ? "1" : "0";
}

std::string buildNssConfigText(std::string_view serverAddress, std::string_view verify, bool cacheEnabled,
                               std::string_view ttl) {
  std::string text;
  text.append("server-address=").append(serverAddress).append("\n");
  text.append("user-token-path=").append(NSS_TOKEN_PATH).append("\n");
  text.append("verify-ssl-certs=").append(verify).append("\n");
  text.append("disable-enumeration=1\n");
  if (cacheEnabled) {
    text.append("cache-enabled=1\n");
    text.append("cache-dir=").append(NSS_CACHE_DIR).append("\n");
    text.append("cache-ttl-secs=").append(ttl).append("\n");
  } else {
    text.append("cache-enabled=0\n");
  }
  return text;
}

Result<void> validateNssValues() {
  if (!nssConfigured()) return {};
  // A value must not be able to add lines (keys) to the file.
  if (hasLineBreak(envValue("BRAMMOCK_NSS_SERVER_ADDRESS"))) {
    return Error("invalid BRAMMOCK_NSS_SERVER_ADDRESS: contains a line break");
  }
  if (envValue("BRAMMOCK_NSS_CACHE_ENABLED") == "1" && hasLineBreak(envValue("BRAMMOCK_NSS_CACHE_TTL_SECS"))) {
    return Error("invalid BRAMMOCK_NSS_CACHE_TTL_SECS: contains a line break");
  }
  return {};
}

Result<void> renderNssConfig(const std::string& targetRoot, Claim claim) {
  if (!nssConfigured()) return {};
  if (auto r = validateNssValues(); !r) return r;
  const std::string address = envValue("BRAMMOCK_NSS_SERVER_ADDRESS");
  const std::string token = envValue("BRAMMOCK_NSS_USER_TOKEN");
  const bool cacheEnabled = envValue("BRAMMOCK_NSS_CACHE_ENABLED") == "1";
  std::string ttl = envValue("BRAMMOCK_NSS_CACHE_TTL_SECS");
  if (ttl.empty()) ttl = "60";

  const std::string confPath = translateToInitPath(NSS_CONF_PATH, targetRoot);
  const std::string tokenPath = translateToInitPath(NSS_TOKEN_PATH, targetRoot);
  const std::string nssDir = parentDir(confPath);
  const std::string verify = normalizeVerifySsl(envValue("BRAMMOCK_NSS_VERIFY_SSL_CERTS"));

  // The directory is reached from the target root without following any link in it.
  UniqueFd rootFd = openRoot(targetRoot);
  if (!rootFd.valid()) return Error::system("open", targetRoot, errno).wrap("error creating " + nssDir + ": ");
  auto rel = relativePath(targetRoot, nssDir);
  // In a target found empty, a directory this call did not make was planted: its
  // planter could replace the files written into it.
  auto refusePlanted = [](int, const std::string& path, bool created) -> Result<void> {
    if (!created) return Error::system("mkdir", path, EEXIST);
    return {};
  };
  auto dirFd = makeDirs(rootFd.get(), targetRoot, rel.value_or("."), 0755,
                        claim == Claim::runsOwn ? DirVisitor(refusePlanted) : DirVisitor());
  if (!dirFd) return dirFd.error().wrap("error creating " + nssDir + ": ");

  if (auto r = writeFileAtomicAt(dirFd->get(), nssDir, baseName(tokenPath), token, 0644); !r) {
    return r.error().wrap("error writing nss token: ");
  }
  const std::string text = buildNssConfigText(address, verify, cacheEnabled, ttl);
  if (auto r = writeFileAtomicAt(dirFd->get(), nssDir, baseName(confPath), text, 0644); !r) {
    return r.error().wrap("error writing brammock-nss.conf: ");
  }
  return printLine("Wrote in-session NSS config to " + confPath + " (server-address=" + address + ")");
}

}  // namespace ovx
