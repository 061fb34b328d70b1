// translateToInitPath: a path at or under the installation prefix lands at the same place
// under the target root; any other path comes back byte for byte.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/paths.h"
#include "fuzz_check.h"
#include "nss/nss_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = ovx::fuzz::splitInput(data, size, 3);
  const std::string prefix(ovx::INSTALL_PREFIX);
  // The fuzzer's path, and the same path put under the prefix, so both sides are reached.
  std::string root = parts[1].empty() ? "/mnt/init" : parts[1];
  for (const std::string& path : {parts[0], prefix + "/" + parts[0], prefix + parts[0], parts[2]}) {
    const std::string out = ovx::translateToInitPath(path, root);
    const std::string clean = ovx::cleanPath(path);
    const bool under = !path.empty() && path.front() == '/' && (clean == prefix || clean.starts_with(prefix + "/"));
    if (!under) {
      OVX_FUZZ_CHECK(out == path, out, path, root);
      continue;
    }
    const std::string tail = clean.substr(prefix.size());  // "" or "/..."
    OVX_FUZZ_CHECK(out == ovx::joinPath({root, tail}), out, path, root);
    // Under the cleaned root: the root itself, or the root and more elements.
    const std::string cleanRoot = ovx::cleanPath(root);
    if (cleanRoot != "/" && cleanRoot != "." && !ovx::fuzz::hasElement(cleanRoot, "..")) {
      OVX_FUZZ_CHECK(out == cleanRoot || out.starts_with(cleanRoot + "/"), out, path, root);
      OVX_FUZZ_CHECK(!ovx::fuzz::hasElement(out.substr(cleanRoot.size()), ".."), out, path, root);
    }
  }
  return 0;
}
