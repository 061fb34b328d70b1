// Prints catalogue paths, one a line, so that the sample trees of the demo, the tests
// and the benchmark follow the catalogue instead of a copy of it.
//   ovx-catalogue-paths        every path of every list of every architecture, once
//   ovx-catalogue-paths TYPE   the full list of TYPE for this build's architecture, in order
#include <cstdio>
#include <set>
#include <string>
#include <string_view>

#include "catalogue/catalogue.h"

namespace {

int finish() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::perror("ovx-catalogue-paths: write");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    (void)std::fputs("usage: ovx-catalogue-paths [SESSION_TYPE]\n", stderr);
    return 2;
  }
  if (argc == 2) {
    auto [full, depsOnly] = ovx::buildSessionDeps(ovx::buildArch);
    auto it = full.find(std::string_view(argv[1]));
    if (it == full.end()) {
      (void)std::fprintf(stderr, "ovx-catalogue-paths: no session type %s\n", argv[1]);
      return 1;
    }
    for (const std::string& p : it->second) std::printf("%s\n", p.c_str());
    return finish();
  }
  std::set<std::string, std::less<>> seen;
  for (std::string_view arch : {ovx::buildArch, std::string_view("amd64"), std::string_view("arm64")}) {
    auto [full, depsOnly] = ovx::buildSessionDeps(arch);
    for (const auto* map : {&full, &depsOnly}) {
      for (const auto& [type, list] : *map) {
        for (const std::string& p : list) {
          if (seen.insert(p).second) std::printf("%s\n", p.c_str());
        }
      }
    }
  }
  return finish();
}
