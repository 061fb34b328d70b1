#include "nss/nss_config.h"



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
  const char* space = " \t\n\v\f\r";
  size_t b = value.find_first_not_of(space);
  if (b == std::string_view::npos) return "1";
  size_t e = value.find_last_not_of(space);
  const std::string v = asciiLower(value.substr(b, e - b + 1));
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

Result<void> renderNssConfig(const std::string& targetRoot) {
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
  auto dirFd = makeDirs(rootFd.get(), targetRoot, rel.value_or("."), 0755);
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
