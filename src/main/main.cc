// ovx-session-init: prepares a development session's shared init volume, once.
#include <errno.h>
#include <signal.h>

#include <chrono>
#include <new>
#include <string>
#include <string_view>
#include <utility>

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

// Runs one stage and prints its failure; false when it failed. Running out of memory
// is that stage's one line too (the copy names the entry itself when it can), never an
// end without one: the prefix is made before the stage runs, and the line made from it
// needs no memory.
template <typename Stage>
bool runStage(std::string_view failurePrefix, Stage&& stage) {
  try {
    if (auto r = stage(); !r) {
      failWith(r.error());
      return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    (void)ovx::printLineParts({failurePrefix, ovx::kOutOfMemoryText});
    return false;
  }
}

int run() {
  const std::string sessionType = ovx::envValue("OVX_SESSION_TYPE");
  const std::string depsOnly = ovx::envValue("OVX_DEPS_ONLY");
  if (sessionType.empty()) return failWith(ovx::Error("OVX_SESSION_TYPE environment variable is not set"));
  const auto start = std::chrono::steady_clock::now();

  ovx::ComponentList list;
  if (!runStage("error selecting components for session type " + sessionType + ": ", [&]() -> ovx::Result<void> {
        auto l = ovx::getFilesToCopy(sessionType, depsOnly, ovx::buildArch);
        if (!l) return l.error();
        list = std::move(*l);
        return {};
      })) {
    return 1;
  }
  // Before the target check and the copy: a refusal after them would leave a full volume
  // that a corrected rerun could only call not empty.
  if (!runStage("error checking the name-service values: ", ovx::validateNssValues)) return 1;
  if (!runStage("error checking if target directory is empty: ", [] {
        if (auto v = ovx::validateTargetDir(TARGET_ROOT); !v) return v;
        return ovx::validateTargetOutsideSource(TARGET_ROOT, SOURCE_ROOT);
      })) {
    return 1;
  }
  const ovx::CopySettings settings = ovx::createCopyOptions();
  if (!runStage("error copying " + std::string(SOURCE_ROOT) + ": ",
                [&] { return ovx::copyFiles(SOURCE_ROOT, TARGET_ROOT, list, settings); })) {
    return 1;
  }
  if (auto r = ovx::printLine("Copy operation completed."); !r) return failWith(r.error());
  // The target was found empty: an nss directory this run did not make is refused.
  if (!runStage("error writing in-session NSS config: ", [] { return ovx::renderNssConfig(TARGET_ROOT, ovx::Claim::runsOwn); })) {
    return 1;
  }
  if (ovx::nssConfigured() && !runStage("error relaxing permissions below " + std::string(TARGET_ROOT) + "/bin: ",
                                        [] { return ovx::relaxBinPermissionsForRootless(TARGET_ROOT); })) {
    return 1;
  }
  const auto took = std::chrono::steady_clock::now() - start;
  if (auto r = ovx::printLine("Program took " + ovx::formatDuration(took)); !r) return failWith(r.error());
  return 0;
}

}  // namespace

int main() {
  // A closed log pipe must end the run with status 1 (write fails with EPIPE), not kill
  // it; so must a file-size limit (write fails with EFBIG), like a full disk.
  (void)::signal(SIGPIPE, SIG_IGN);  // cannot fail for a valid signal and handler
  (void)::signal(SIGXFSZ, SIG_IGN);
  try {
    return run();
  } catch (const std::bad_alloc&) {
    // Outside any stage (reading the environment, making a stage's prefix).
    (void)ovx::printLineParts({ovx::kOutOfMemoryText});
    return 1;
  }
}
