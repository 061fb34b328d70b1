/*
 * Assembles a component list for each session type and picks the one a run copies. Lists other
 * than freeform's put their own entries before a common part that varies with the architecture.
 * getFilesToCopy builds both maps anew on each call, so it can move the chosen list out without
 * disturbing later calls.
 */
#include "catalogue/catalogue.h"

#include "common/console.h"

namespace ovx {
namespace {

const ComponentList& sharedComponents() {
  static const ComponentList kShared = {"bin/ovx-supervisor", "bin/ovx-inspector"};
  return kShared;
}

ComponentList concat(ComponentList head, const ComponentList& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

}  // namespace

std::pair<SessionMap, SessionMap> buildSessionDeps(std::string_view arch) {
  ComponentList common = {
      "bin/git-credential-ovx", "bin/distro-a", "bin/distro-b", "bin/tolvar",     "bin/scrivet",
      "bin/linkenv",            "bin/distro-c", "bin/distro-d", "bin/multi-exec", "langrt",
      "assets",                 "web",          "web-debugmaps",
  };
  if (arch == "amd64") {
    // These distribution releases are supported on x86-64 only.
    common.insert(common.end(), {"bin/distro-e", "bin/distro-f"});
  }
  common = concat(std::move(common), sharedComponents());

  SessionMap depsOnly;
  depsOnly["telvix"] = concat({"bin/telvix-session-run", "addons"}, common);

  SessionMap full;
  full["sorrel"] = concat({"bin/sorrel-session-run", "addons"}, common);
  // The server comes first, then the whole deps-only list, so an entry added to the deps-only list
  // reaches both.
  full["telvix"] = concat({"bin/telvix-server"}, depsOnly["telvix"]);
  full["vantor"] = concat({"bin/vantor-session-run", "bin/aide-lsp", "bin/jsengine"}, common);
  full["dravel"] = concat({"bin/ovx-editor-server", "bin/dravel-session-run", "addons"}, common);
  full["freeform"] = concat({"bin/telvix-server/builtin/extensions/telvix-kernels/probe-kit/envprobe"},
                            sharedComponents());
  return {std::move(full), std::move(depsOnly)};
}

Result<ComponentList> getFilesToCopy(std::string_view sessionType, std::string_view depsOnly,
                                     std::string_view arch) {
  auto [full, deps] = buildSessionDeps(arch);
  // Only the exact text "1" selects this branch, and a session type that has no deps-only list
  // falls through to its full list.
  if (depsOnly == "1") {
    if (auto it = deps.find(sessionType); it != deps.end()) {
      // If the line cannot be printed, the error is returned in place of the list.
      if (auto r = printLine("deps-only mode active for session type " + std::string(sessionType)); !r) {
        return r.error();
      }
      return std::move(it->second);
    }
  }
  if (auto it = full.find(sessionType); it != full.end()) return std::move(it->second);
  return Error("unknown session type: " + std::string(sessionType));
}

}  // namespace ovx
