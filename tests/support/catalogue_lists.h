// The component lists every session type must yield, written out by hand for the tests.
#pragma once

#include <string>
#include <vector>

namespace ovx::test {

inline std::vector<std::string> expectedCommon(bool amd64) {
  std::vector<std::string> l = {
      "bin/git-credential-ovx", "bin/distro-a", "bin/distro-b", "bin/tolvar",     "bin/scrivet",
      "bin/linkenv",            "bin/distro-c", "bin/distro-d", "bin/multi-exec", "langrt",
      "assets",                 "web",          "web-debugmaps",
  };
  if (amd64) l.insert(l.end(), {"bin/distro-e", "bin/distro-f"});
  l.insert(l.end(), {"bin/ovx-supervisor", "bin/ovx-inspector"});
  return l;
}

inline std::vector<std::string> withCommon(std::vector<std::string> head, bool amd64) {
  std::vector<std::string> tail = expectedCommon(amd64);
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The full list of a type; empty for a type the catalogue lacks.
inline std::vector<std::string> expectedFull(const std::string& type, bool amd64) {
  if (type == "sorrel") return withCommon({"bin/sorrel-session-run", "addons"}, amd64);
  if (type == "telvix") return withCommon({"bin/telvix-server", "bin/telvix-session-run", "addons"}, amd64);
  if (type == "vantor") return withCommon({"bin/vantor-session-run", "bin/aide-lsp", "bin/jsengine"}, amd64);
  if (type == "dravel") return withCommon({"bin/ovx-editor-server", "bin/dravel-session-run", "addons"}, amd64);
  if (type == "freeform") {
    return {"bin/telvix-server/builtin/extensions/telvix-kernels/probe-kit/envprobe", "bin/ovx-supervisor",
            "bin/ovx-inspector"};
  }
  return {};
}

// The deps-only list of a type; empty for every type but telvix.
inline std::vector<std::string> expectedDepsOnly(const std::string& type, bool amd64) {
  if (type == "telvix") return withCommon({"bin/telvix-session-run", "addons"}, amd64);
  return {};
}

}  // namespace ovx::test
