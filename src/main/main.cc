// ovx-session-init: prepares a development session's shared init volume, once.
#include <signal.h>

#include <chrono>
#include <string>

#include "catalogue/catalogue.h"
#include "common/console.h"
#include "common/env.h"
#include "common/duration_text.h"
#include "nss/nss_config.h"
#include "volume/copy.h"
#include "volume/permissions.h"
#include "volume/target_check.h"

namespace {

constexpr const char* SOURCE_ROOT = "/opt/session-components";
constexpr const char* TARGET_ROOT = "/mnt/init";

int failWith(const ovx::Error& e) {
  // When standard output itself is what failed, this line may not get out either;
  // the status still tells.
  (void)ovx::printLine(e.text());
  return 1;
}

int run() {
  const std::string sessionType = ovx::envValue("OVX_SESSION_TYPE");
  const std::string depsOnly = ovx::envValue("OVX_DEPS_ONLY");
  if (sessionType.empty()) return failWith(ovx::Error("OVX_SESSION_TYPE environment variable is not set"));
  const auto start = std::chrono::steady_clock::now();

  auto list = ovx::getFilesToCopy(sessionType, depsOnly, ovx::buildArch);
  if (!list) return failWith(list.error());
  // Before the target check and the copy: a refusal after them would leave a full volume
  // that a corrected rerun could only call not empty.
  if (auto r = ovx::validateNssValues(); !r) return failWith(r.error());
  if (auto r = ovx::validateTargetDir(TARGET_ROOT); !r) return failWith(r.error());
  if (auto r = ovx::validateTargetOutsideSource(TARGET_ROOT, SOURCE_ROOT); !r) return failWith(r.error());
  const ovx::CopySettings settings = ovx::createCopyOptions();
  if (auto r = ovx::copyFiles(SOURCE_ROOT, TARGET_ROOT, *list, settings); !r) return failWith(r.error());
  if (auto r = ovx::printLine("Copy operation completed."); !r) return failWith(r.error());
  if (auto r = ovx::renderNssConfig(TARGET_ROOT); !r) return failWith(r.error());
  if (ovx::nssConfigured()) {
    if (auto r = ovx::relaxBinPermissionsForRootless(TARGET_ROOT); !r) return failWith(r.error());
  }
  const auto took = std::chrono::steady_clock::now() - start;
  if (auto r = ovx::printLine("Program took " + ovx::formatDuration(took)); !r) return failWith(r.error());
  return 0;
}

}  // namespace

int main() {
  // A closed log pipe must end the run with status 1 (write fails with EPIPE), not kill it.
  (void)::signal(SIGPIPE, SIG_IGN);  // cannot fail for a valid signal and handler
  return run();
}
