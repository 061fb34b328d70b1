// copyTree on a mid-size generated tree, against cp -a of the same tree in the same run.
// The trees are made once under $TMPDIR (or /tmp); each iteration copies into a fresh
// target, removed outside the timing. Real time is what counts: the copier is threaded.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/paths.h"
#include "volume/copy.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Shape {
  const char* name;
  int files;
  int minSize, maxSize;
  int depth;
};

// Many small files in a deep tree, and a few large ones.
constexpr Shape kShapes[] = {
    {"small-files", 4000, 1024, 4096, 10},
    {"large-files", 8, 4 << 20, 12 << 20, 2},
};

void writeFile(const std::string& path, size_t size, std::mt19937_64& rng, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("create " + path);
  std::vector<char> buf(64 << 10);
  for (auto& c : buf) c = static_cast<char>(rng());
  for (size_t done = 0; done < size;) {
    size_t n = std::min(buf.size(), size - done);
    if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) throw std::runtime_error("write " + path);
    done += n;
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string makeTree(const Shape& s) {
  const char* tmp = std::getenv("TMPDIR");
  std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/ovx-copy-bench-" + s.name;
  if (fs::exists(root + "/.complete")) return root + "/src";
  fs::remove_all(root);
  std::mt19937_64 rng(42);
  std::vector<std::string> dirs{root + "/src"};
  fs::create_directories(dirs[0]);
  std::string chain = dirs[0];
  for (int d = 0; d < s.depth; ++d) dirs.push_back(chain += "/d" + std::to_string(d));
  fs::create_directories(chain);
  while (static_cast<int>(dirs.size()) < std::max(s.depth + 1, s.files / 10)) {
    const std::string& parent = dirs[rng() % dirs.size()];
    if (std::count(parent.begin(), parent.end(), '/') - std::count(dirs[0].begin(), dirs[0].end(), '/') >= s.depth) {
      continue;
    }
    dirs.push_back(parent + "/s" + std::to_string(dirs.size()));
    fs::create_directory(dirs.back());
  }
  std::uniform_int_distribution<int> size(s.minSize, s.maxSize);
  for (int i = 0; i < s.files; ++i) {
    const std::string dir = dirs[rng() % dirs.size()];
    writeFile(dir + "/f" + std::to_string(i), static_cast<size_t>(size(rng)), rng, i % 10 ? 0644 : 0755);
    if (i % 100 == 0) fs::create_symlink("f" + std::to_string(i), dir + "/l" + std::to_string(i));
  }
  writeFile(root + "/.complete", 0, rng, 0644);
  return dirs[0];
}

std::string targetFor(const std::string& src) { return src.substr(0, src.size() - 4) + "/dst"; }

void BM_CopyTree(benchmark::State& state) {
  const std::string src = makeTree(kShapes[state.range(0)]);
  const std::string dst = targetFor(src);
  const ovx::CopySettings settings = ovx::createCopyOptions();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dst);
    state.ResumeTiming();
    // The tree ".../src" goes to ".../dst" as the entry "src" of a root beside it.
    if (auto r = ovx::copyTree(ovx::parentDir(src), dst + "-root", "src", settings); !r) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
  }
  state.SetLabel(kShapes[state.range(0)].name);
}

void BM_CpA(benchmark::State& state) {
  const std::string src = makeTree(kShapes[state.range(0)]);
  const std::string dst = targetFor(src);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dst);
    state.ResumeTiming();
    const char* argv[] = {"cp", "-a", src.c_str(), dst.c_str(), nullptr};
    pid_t pid = 0;
    int status = 0;
    if (::posix_spawnp(&pid, "cp", nullptr, nullptr, const_cast<char**>(argv), environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || status != 0) {
      state.SkipWithError("cp -a failed");
      break;
    }
  }
  state.SetLabel(kShapes[state.range(0)].name);
}

// One large file copied with copy_file_range by one thread, or in equal parts by several
// threads at their own offsets: whether a big single-file entry gains from the second
// thread. Onto the same filesystem every part writes under the target file's lock.
void BM_OneFileInParts(benchmark::State& state) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/ovx-copy-bench-one-file";
  const std::string src = dir + "/src", dst = dir + "/dst";
  constexpr off_t kSize = 36 << 20;
  if (!fs::exists(src) || fs::file_size(src) != kSize) {
    fs::create_directories(dir);
    std::mt19937_64 rng(7);
    writeFile(src, kSize, rng, 0644);
  }
  const int parts = static_cast<int>(state.range(0));
  const off_t chunk = (kSize / parts + 65535) & ~off_t{65535};
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  for (auto _ : state) {
    state.PauseTiming();
    ::unlink(dst.c_str());
    state.ResumeTiming();
    int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    bool ok = in >= 0 && out >= 0;
    std::vector<std::thread> threads;
    std::vector<char> partOk(static_cast<size_t>(parts), 0);
    for (int i = 0; i < parts && ok; ++i) {
      threads.emplace_back([&, i] {
        loff_t from = i * chunk, to = from;
        const loff_t end = std::min<loff_t>(kSize, from + chunk);
        while (from < end) {
          ssize_t n = ::copy_file_range(in, &from, out, &to, static_cast<size_t>(end - from), 0);
          if (n <= 0) return;
        }
        partOk[static_cast<size_t>(i)] = 1;
      });
    }
    for (auto& t : threads) t.join();
    if (out >= 0) ::close(out);
    if (!ok || std::count(partOk.begin(), partOk.end(), 1) != parts) {
      state.SkipWithError("copy_file_range failed");
      break;
    }
  }
  if (in >= 0) ::close(in);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

BENCHMARK(BM_OneFileInParts)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyTree)->DenseRange(0, 1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpA)->DenseRange(0, 1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
