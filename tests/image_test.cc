// The init image as scripts/make-image.sh builds it with Debian's podman, offline, and
// run the way a pod runs an init container: a pod whose init container fills a volume
// at /mnt/init with the root settings the README gives (CHOWN, FOWNER and FSETID only,
// a read-only root, no new privileges, the default seccomp profile), then a second
// container of the pod that reads that volume. Everything podman keeps (images,
// containers, volumes, its configuration) lives under the suite's own temporary
// directory: the machine's container storage is never used.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "support/cases.h"
#include "support/catalogue_lists.h"
#include "support/expected_copy.h"
#include "support/json.h"
#include "support/output.h"
#include "support/sandbox.h"
#include "support/tree.h"

#ifndef OVX_SOURCE_DIR
#define OVX_SOURCE_DIR "."
#endif

extern char** environ;

namespace ovx::test {
namespace {

using test::PrintTo;

constexpr const char* kImage = "localhost/ovx-session-init:test";
const std::string kOtherArch = buildArch == "amd64" ? "arm64" : "amd64";

struct Command {
  int status = -1;  // exit status; 128+signal when a signal ended it
  std::string out;
  std::string err;
};

// Runs argv (bounded by coreutils' timeout) with this process's environment plus env;
// standard output and error go to files in dir.
Command runCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   const std::string& dir) {
  const std::string outPath = dir + "/cmd.out";
  const std::string errPath = dir + "/cmd.err";
  std::vector<std::string> full = {"/usr/bin/timeout", "300"};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    if (!env.contains(kv.substr(0, kv.find('=')))) envs.push_back(kv);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> av, ev;
  for (auto& a : full) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : envs) ev.push_back(e.data());
  ev.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    ::execve(av[0], av.data(), ev.data());
    _exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  Command c;
  c.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  c.out = readFile(outPath);
  c.err = readFile(errPath);
  return c;
}

std::string joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

// The lines a container wrote, from podman's k8s-file log ("<time> stdout F <line>").
std::string loggedOutput(const std::string& logPath) {
  std::istringstream in(readFile(logPath));
  std::string text;
  for (std::string line; std::getline(in, line);) {
    size_t at = 0;
    for (int field = 0; field < 3 && at != std::string::npos; ++field) {
      at = line.find(' ', at);
      if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos) {
      text += "<unreadable log line: " + line + ">\n";
      continue;
    }
    const bool partial = line.compare(line.find(' ') + 1, 9, "stdout P ") == 0 ||
                         line.compare(line.find(' ') + 1, 9, "stderr P ") == 0;
    text += line.substr(at) + (partial ? "" : "\n");
  }
  return text;
}

// Podman with a private storage root, run root and configuration, all under one
// directory: runc as the runtime (crun refuses this kind of VM's hybrid cgroups), no
// network, and default limits no higher than this process's own (podman's defaults are
// above what a root without CAP_SYS_RESOURCE may set).
class PrivatePodman {
 public:
  PrivatePodman() {
    rlimit nofile{};
    ::getrlimit(RLIMIT_NOFILE, &nofile);
    const rlim_t files = std::min<rlim_t>(nofile.rlim_max, 20000);
    writeFile(dir_ / "storage.conf", "[storage]\ndriver = \"vfs\"\ngraphroot = \"" + dir_ / "storage" +
                                         "\"\nrunroot = \"" + dir_ / "run" + "\"\n");
    writeFile(dir_ / "containers.conf",
              "[containers]\ndefault_ulimits = [\"nofile=" + std::to_string(files) + ":" + std::to_string(files) +
                  "\", \"nproc=4096:4096\"]\n"
                  "[engine]\nruntime = \"runc\"\ncgroup_manager = \"cgroupfs\"\nevents_logger = \"file\"\n"
                  "events_logfile_path = \"" + dir_ / "events.log" + "\"\ntmp_dir = \"" + dir_ / "tmp" + "\"\n");
    makeDir(dir_ / "cmd", 0700);
  }
  ~PrivatePodman() {
    // Containers, pods and volumes first: their mounts must be gone before the tree is.
    (void)podman({"pod", "rm", "--all", "--force"});
    (void)podman({"rm", "--all", "--force"});
    (void)podman({"volume", "rm", "--all", "--force"});
    (void)podman({"rmi", "--all", "--force"});
  }
  PrivatePodman(const PrivatePodman&) = delete;
  PrivatePodman& operator=(const PrivatePodman&) = delete;

  std::map<std::string, std::string> env() const {
    return {{"CONTAINERS_STORAGE_CONF", dir_ / "storage.conf"}, {"CONTAINERS_CONF", dir_ / "containers.conf"}};
  }
  const std::string& dir() const { return dir_.path(); }
  std::string storage() const { return dir_ / "storage"; }

  Command podman(std::vector<std::string> args) const {
    args.insert(args.begin(), {"/usr/bin/podman", "--root", dir_ / "storage", "--runroot", dir_ / "run"});
    return runCommand(args, env(), dir_ / "cmd");
  }
  Command script(const std::vector<std::string>& argv) const { return runCommand(argv, env(), dir_ / "cmd"); }

 private:
  TempDir dir_;
};

bool havePodman() { return ::access("/usr/bin/podman", X_OK) == 0; }

class Image : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!isRoot() || !havePodman()) return;
    machineDirExisted_ = exists(kMachineContainersDir);
    podman_ = std::make_unique<PrivatePodman>();
    // Building and saving an image also records blob digests in a cache that podman keeps
    // at a fixed place for root (/var/lib/containers/cache), whatever its storage
    // settings: the script runs with a private, empty /var/lib.
    std::vector<std::string> argv = {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                                     "mount -t tmpfs -o mode=0755 none /var/lib && exec \"$@\"", "sh", "/bin/bash",
                                     std::string(OVX_SOURCE_DIR) + "/scripts/make-image.sh", "--oci-archive",
                                     podman_->dir() + "/image.tar", kImage,
                                     std::string(buildArch) + "=" + programPath()};
    if (const char* other = std::getenv("OVX_TEST_OTHER_ARCH_PROGRAM"); other && *other) {
      argv.push_back(kOtherArch + "=" + other);
    }
    build_ = podman_->script(argv);
    buildCommand_ = joined(argv);
  }
  static void TearDownTestSuite() { podman_.reset(); }

  void SetUp() override {
    if (!isRoot()) GTEST_SKIP() << "podman's storage and the volume's owners need root";
    ASSERT_TRUE(havePodman()) << "podman is missing: scripts/install-deps.sh installs it";
    ASSERT_EQ(build_.status, 0) << buildCommand_ << "\n" << build_.out << build_.err;
  }

  // The single-architecture image of this build, as the list holds it.
  static std::string hostImageId() {
    const Command c = podman_->podman({"manifest", "inspect", kImage});
    Json list = Json::parse(c.out);
    for (const Json& m : list["manifests"].items()) {
      const Json* platform = m.find("platform");
      const Json* arch = platform ? platform->find("architecture") : nullptr;
      if (arch && arch->text() == buildArch && m.find("digest")) return m.find("digest")->text();
    }
    return "";
  }

  // Where root's podman keeps images and caches by default: the suite must leave it as it was.
  static constexpr const char* kMachineContainersDir = "/var/lib/containers";
  static void expectMachineStorageUntouched() {
    if (!machineDirExisted_) {
      EXPECT_FALSE(exists(kMachineContainersDir)) << "podman wrote to the machine's storage";
    }
  }

  static inline bool machineDirExisted_ = false;
  static inline std::unique_ptr<PrivatePodman> podman_;
  static inline Command build_;
  static inline std::string buildCommand_;
};

TEST_F(Image, HoldsExactlyTheProgramAndRunsItAsItsEntryPoint) {
  const std::string digest = hostImageId();
  ASSERT_FALSE(digest.empty()) << podman_->podman({"manifest", "inspect", kImage}).out;
  const std::string ref = std::string(kImage).substr(0, std::string(kImage).find(':')) + "@" + digest;
  const Command inspect =
      podman_->podman({"image", "inspect", "--format", "{{.Os}}/{{.Architecture}} {{json .Config.Entrypoint}}", ref});
  ASSERT_EQ(inspect.status, 0) << inspect.err;
  EXPECT_EQ(inspect.out, "linux/" + std::string(buildArch) + " [\"/ovx-session-init\"]\n");

  const Command mount = podman_->podman({"image", "mount", ref});
  ASSERT_EQ(mount.status, 0) << mount.err;
  const std::string root = mount.out.substr(0, mount.out.find('\n'));
  const std::vector<std::string> files = describeTree(root, {.owner = true, .mtime = false});
  (void)podman_->podman({"image", "unmount", ref});
  // One line per entry: the program alone, root's, 0755.
  ASSERT_EQ(files.size(), 1u) << testing::PrintToString(files);
  EXPECT_TRUE(files[0].starts_with("ovx-session-init f 0755 0:0 ")) << files[0];
  expectMachineStorageUntouched();
}

const std::multiset<std::string> kBothPlatforms = {"linux/amd64", "linux/arm64"};

// The "os/architecture" of each entry of a manifest list or image index.
std::multiset<std::string> platformsOf(const std::string& listJson) {
  std::multiset<std::string> platforms;
  Json list = Json::parse(listJson);
  for (const Json& m : list["manifests"].items()) {
    const Json* p = m.find("platform");
    if (!p || !p->find("os") || !p->find("architecture")) {
      platforms.insert("<entry without a platform>");
      continue;
    }
    platforms.insert(p->find("os")->text() + "/" + p->find("architecture")->text());
  }
  return platforms;
}

TEST_F(Image, ManifestListNamesBothArchitecturesAndTheArchiveHoldsIt) {
  const char* other = std::getenv("OVX_TEST_OTHER_ARCH_PROGRAM");
  ASSERT_TRUE(other && *other) << "OVX_TEST_OTHER_ARCH_PROGRAM must name the " << kOtherArch
                               << " program (ctest --preset image sets it to the ci-aarch64 build's)";
  const Command c = podman_->podman({"manifest", "inspect", kImage});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(platformsOf(c.out), kBothPlatforms) << c.out;

  // The archive holds that list: its index names one image index, which names both.
  const std::string archive = podman_->dir() + "/image.tar";
  const Command index = podman_->script({"/usr/bin/tar", "-xOf", archive, "index.json"});
  ASSERT_EQ(index.status, 0) << index.err;
  Json top = Json::parse(index.out);
  ASSERT_EQ(top["manifests"].items().size(), 1u) << index.out;
  const Json& entry = top["manifests"].items()[0];
  EXPECT_EQ(entry.find("mediaType")->text(), "application/vnd.oci.image.index.v1+json");
  const std::string digest = entry.find("digest")->text();
  ASSERT_TRUE(digest.starts_with("sha256:")) << digest;
  const Command blob = podman_->script({"/usr/bin/tar", "-xOf", archive, "blobs/sha256/" + digest.substr(7)});
  ASSERT_EQ(blob.status, 0) << blob.err;
  EXPECT_EQ(platformsOf(blob.out), kBothPlatforms) << blob.out;
}

struct PodCase {
  const char* name;
  const char* type;
  bool depsOnly;
  bool volumeInUse;  // the volume already holds an entry, as after an earlier failed run
};

const PodCase kPodCases[] = {
    {"Sorrel", "sorrel", false, false},
    {"TelvixDepsOnly", "telvix", true, false},
    {"VolumeInUse", "vantor", false, true},
};

class ImagePod : public Image, public testing::WithParamInterface<PodCase> {};

// The README's root settings for the init container.
std::vector<std::string> rootSettings() {
  return {"--user", "0:0", "--cap-drop", "all", "--cap-add", "CHOWN,FOWNER,FSETID", "--read-only",
          "--read-only-tmpfs=false", "--security-opt", "no-new-privileges", "--network", "none"};
}

TEST_P(ImagePod, InitContainerFillsTheVolumeAndTheNextContainerReadsIt) {
  const PodCase& c = GetParam();
  const PrivatePodman& pm = *podman_;
  TempDir src;
  makeSampleTree(src.path());
  const std::string pod = std::string("ovx-") + c.name;
  const std::string volume = pod + "-init";
  const std::string readBack = pod + "-read";
  ASSERT_EQ(pm.podman({"volume", "create", volume}).status, 0);
  ASSERT_EQ(pm.podman({"volume", "create", readBack}).status, 0);
  const auto mountpoint = [&](const std::string& v) {
    const Command m = pm.podman({"volume", "inspect", "--format", "{{.Mountpoint}}", v});
    return m.out.substr(0, m.out.find('\n'));
  };
  const std::string volumeDir = mountpoint(volume);
  const std::string readBackDir = mountpoint(readBack);
  ASSERT_TRUE(exists(volumeDir)) << volumeDir;
  if (c.volumeInUse) writeFile(volumeDir + "/left-over", "x");
  const std::vector<std::string> before = describeTree(volumeDir);

  ASSERT_EQ(pm.podman({"pod", "create", "--infra=false", "--name", pod}).status, 0);
  std::vector<std::string> init = {"create", "--pod", pod, "--init-ctr", "always", "--name", pod + "-init",
                                   "--log-driver", "k8s-file", "--log-opt", "path=" + pm.dir() + "/" + pod + "-init.log",
                                   "-v", src.path() + ":/opt/session-components:ro", "-v", volume + ":/mnt/init",
                                   "-e", std::string("OVX_SESSION_TYPE=") + c.type};
  if (c.depsOnly) init.insert(init.end(), {"-e", "OVX_DEPS_ONLY=1"});
  const std::vector<std::string> settings = rootSettings();
  init.insert(init.end(), settings.begin(), settings.end());
  init.push_back(kImage);
  const Command created = pm.podman(init);
  ASSERT_EQ(created.status, 0) << created.err;
  // The session's side: the same image copies the filled volume, read-only, into another.
  std::vector<std::string> reader = {"create", "--pod", pod, "--name", pod + "-session", "--log-driver", "k8s-file",
                                     "--log-opt", "path=" + pm.dir() + "/" + pod + "-session.log",
                                     "-v", volume + ":/opt/session-components:ro", "-v", readBack + ":/mnt/init",
                                     "-e", std::string("OVX_SESSION_TYPE=") + c.type};
  if (c.depsOnly) reader.insert(reader.end(), {"-e", "OVX_DEPS_ONLY=1"});
  reader.insert(reader.end(), settings.begin(), settings.end());
  reader.push_back(kImage);
  ASSERT_EQ(pm.podman(reader).status, 0);

  const Command start = pm.podman({"pod", "start", pod});
  const Command initExit = pm.podman({"inspect", "--format", "{{.State.ExitCode}}", pod + "-init"});
  const std::string initLines = loggedOutput(pm.dir() + "/" + pod + "-init.log");

  if (c.volumeInUse) {
    EXPECT_NE(start.status, 0) << "the pod started with a failed init container";
    EXPECT_EQ(initExit.out, "1\n");
    EXPECT_EQ(initLines, "target directory /mnt/init is not empty\n");
    EXPECT_EQ(differences(before, describeTree(volumeDir)), "");
    const Command state = pm.podman({"inspect", "--format", "{{.State.Status}}", pod + "-session"});
    EXPECT_EQ(state.out, "created\n") << "the session container must not start";
    expectMachineStorageUntouched();
    return;
  }
  ASSERT_EQ(start.status, 0) << start.out << start.err << initLines;
  EXPECT_EQ(initExit.out, "0\n");
  EXPECT_EQ(shapeOf(initLines), successShape(c.depsOnly ? c.type : "")) << initLines;
  const bool amd64 = buildArch == "amd64";
  const std::vector<std::string> list = c.depsOnly ? expectedDepsOnly(c.type, amd64) : expectedFull(c.type, amd64);
  EXPECT_EQ(copyDifferences(src.path(), volumeDir, list, kRootRunner), "");

  const Command wait = pm.podman({"wait", pod + "-session"});
  EXPECT_EQ(wait.out, "0\n") << wait.err << loggedOutput(pm.dir() + "/" + pod + "-session.log");
  EXPECT_EQ(shapeOf(loggedOutput(pm.dir() + "/" + pod + "-session.log")), successShape(c.depsOnly ? c.type : ""));
  EXPECT_EQ(copyDifferences(volumeDir, readBackDir, list, kRootRunner), "");
  (void)pm.podman({"pod", "rm", "--force", pod});
  (void)pm.podman({"volume", "rm", "--force", volume, readBack});
  expectMachineStorageUntouched();
}

INSTANTIATE_TEST_SUITE_P(Runs, ImagePod, testing::ValuesIn(kPodCases), nameOf);

}  // namespace
}  // namespace ovx::test
