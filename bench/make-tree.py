#!/usr/bin/env python3
"""Lays out seeded, realistic component trees for the copy benchmark.

  make-tree.py OUT --catalogue TOOL [--scale S] [--seed N] [--trees main,small]

OUT/main   every component of the telvix session type: single-file binaries of 1 to
           40 MB under bin/, and deep trees (8 to 12 levels) of thousands of small files:
           a language runtime (langrt), web assets (web), source maps (web-debugmaps),
           assets, addons and the server (bin/telvix-server); some links, a dangling
           link, a named pipe, read-only files and directories. About 600 MB in about
           20,000 entries at scale 1.
OUT/small  the same component paths, all tiny, except langrt: about 50,000 files of 1 to
           4 KB in some 5,000 directories up to 10 levels deep.

The paths of the telvix session type come from the catalogue: TOOL is the
ovx-catalogue-paths program built beside the program under test; they are written to
OUT/telvix.paths for run.py. A path with no shape of its own below is a single-file
binary. The same seed, scale and paths give the same trees (names, sizes, content,
modes, times). A tree is generated again only when its stamp (OUT/<tree>.stamp) does not
match.
Must run as root only to be copied by root later; it changes no ownership.
"""

import argparse
import json
import math
import os
import random
import shutil
import stat
import subprocess
import sys

GENERATOR_VERSION = 4

SESSION_TYPE = "telvix"
PATHS_FILE = f"{SESSION_TYPE}.paths"
# Components laid out as trees of their own shape; every other path is one file.
SHAPED = {"bin/telvix-server", "langrt", "web", "web-debugmaps", "assets", "addons"}
PROBE = "bin/telvix-server/builtin/extensions/telvix-kernels/probe-kit/envprobe"

MB = 1 << 20
# Times between 2019 and 2024, whole nanoseconds.
T0 = 1_546_300_800 * 10**9
T_SPAN = 5 * 365 * 86400 * 10**9

SYLLABLES = ["al", "ber", "co", "dra", "el", "fin", "gor", "ha", "is", "jul", "ka", "lom", "mi",
             "nor", "ox", "pel", "qu", "ra", "sil", "tor", "ul", "ven", "wex", "yo", "zan"]


class Content:
    """A fixed pool of bytes, half random and half repeated text, so files compress somewhat."""

    def __init__(self, seed):
        rng = random.Random(f"{seed}-pool")
        parts = []
        text = b"".join(rng.choice(SYLLABLES).encode() + b" " for _ in range(2048))
        size = 0
        while size < 8 * MB:
            chunk = rng.randbytes(4096) if rng.random() < 0.5 else text[: 4096]
            parts.append(chunk)
            size += len(chunk)
        self.pool = b"".join(parts)

    def write(self, path, size, rng, mode):
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
        try:
            left = size
            while left > 0:
                off = rng.randrange(len(self.pool) // 2)
                n = min(left, len(self.pool) - off)
                view = memoryview(self.pool)[off:off + n]
                while view:
                    w = os.write(fd, view)
                    view = view[w:]
                left -= n
            os.fchmod(fd, mode)
        finally:
            os.close(fd)


class Builder:
    def __init__(self, root, seed, content):
        self.root = root
        self.seed = seed
        self.content = content
        self.dirs = []  # (path, mode, mtime) set once everything is in
        self.count = 0
        self.bytes = 0

    def stamp_time(self, rng):
        return T0 + rng.randrange(T_SPAN)

    def mkdir(self, rel, rng, mode=0o755):
        path = os.path.join(self.root, rel)
        os.makedirs(path, exist_ok=True)
        self.dirs.append((path, mode, self.stamp_time(rng)))
        self.count += 1
        return path

    def mkdirs(self, rel, rng):
        """Makes rel and its missing parents, each with its own mode and times."""
        if rel and not os.path.isdir(os.path.join(self.root, rel)):
            self.mkdirs(os.path.dirname(rel), rng)
            self.mkdir(rel, rng)

    def file(self, rel, size, rng, mode=0o644):
        path = os.path.join(self.root, rel)
        self.mkdirs(os.path.dirname(rel), rng)
        self.content.write(path, size, rng, mode)
        t = self.stamp_time(rng)
        os.utime(path, ns=(t + rng.randrange(10**9), t))
        self.count += 1
        self.bytes += size

    def link(self, rel, target, rng):
        path = os.path.join(self.root, rel)
        os.symlink(target, path)
        t = self.stamp_time(rng)
        os.utime(path, ns=(t, t), follow_symlinks=False)
        self.count += 1

    def fifo(self, rel, rng):
        path = os.path.join(self.root, rel)
        os.mkfifo(path, 0o644)
        t = self.stamp_time(rng)
        os.utime(path, ns=(t, t))
        self.count += 1

    def finish(self):
        # Deepest first: filling a directory changes its times, and a read-only one
        # must be filled before its mode is set.
        for path, mode, t in sorted(self.dirs, key=lambda d: -d[0].count("/")):
            os.chmod(path, mode)
            os.utime(path, ns=(t, t))


def word(rng):
    return "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(1, 3)))


def lognormal_sizes(rng, n, median, sigma, total, lo, hi):
    """n sizes of a log-normal shape, scaled so they add up to about total bytes."""
    raw = [rng.lognormvariate(math.log(median), sigma) for _ in range(n)]
    factor = total / max(1.0, sum(raw))
    return [max(lo, min(hi, int(r * factor))) for r in raw]


def deep_tree(b, rng, comp, n_files, total_bytes, depth, exts, *, median=4096, sigma=1.2,
              lo=0, hi=4 * MB, files_per_dir=8, exec_share=0.0, readonly_share=0.01,
              link_share=0.01, zero_share=0.02, size_fn=None, big=()):
    """A directory tree below comp with n_files files, reaching exactly `depth` levels."""
    n_dirs = max(depth, n_files // files_per_dir)
    dirs = [("", 0)]
    parent = ""
    for d in range(1, depth + 1):  # one branch reaches the full depth
        parent = f"{parent}/{word(rng)}" if parent else word(rng)
        dirs.append((parent, d))
    names = {p for p, _ in dirs}
    while len(dirs) < n_dirs:
        p, d = dirs[rng.randrange(len(dirs))]
        if d >= depth:
            continue
        name = word(rng)
        rel = f"{p}/{name}" if p else name
        if rel in names:
            rel += f"-{len(dirs)}"
        names.add(rel)
        dirs.append((rel, d + 1))
    for rel, d in dirs:
        mode = 0o755
        b.mkdir(os.path.join(comp, rel) if rel else comp, rng, mode)

    big_total = sum(s for _, s in big)
    if size_fn:
        sizes = [size_fn(rng) for _ in range(n_files)]
    else:
        sizes = lognormal_sizes(rng, n_files, median, sigma, max(0, total_bytes - big_total), lo, hi)
    files = []
    taken = set()
    for i, size in enumerate(sizes):
        rel, _ = dirs[rng.randrange(len(dirs))]
        name = f"{word(rng)}{rng.choice(exts)}"
        path = os.path.join(comp, rel, name)
        if path in taken:
            path = os.path.join(comp, rel, f"{i}-{name}")
        taken.add(path)
        if rng.random() < zero_share:
            size = 0
        r = rng.random()
        mode = 0o755 if r < exec_share else (0o444 if r < exec_share + readonly_share else 0o644)
        b.file(path, size, rng, mode)
        files.append(path)
    for name, size in big:
        rel, _ = dirs[rng.randrange(len(dirs))]
        path = os.path.join(comp, rel, name)
        b.file(path, size, rng, 0o755)
        files.append(path)
    # Links to other files of the component, relative, as packagers leave them.
    for i in range(int(n_files * link_share)):
        target = files[rng.randrange(len(files))]
        rel, _ = dirs[rng.randrange(len(dirs))]
        where = os.path.join(comp, rel, f"{word(rng)}-link{i}")
        b.link(where, os.path.relpath(target, os.path.join(comp, rel)), rng)
    # A few directories end read-only, as some packages ship them.
    for path, mode, t in b.dirs[-len(dirs):]:
        if path != os.path.join(b.root, comp) and rng.random() < 0.02:
            b.dirs.append((path, 0o555, t))
    return dirs


def catalogue_paths(tool):
    """The session type's full list, in the catalogue's order."""
    try:
        out = subprocess.run([tool, SESSION_TYPE], check=True, stdout=subprocess.PIPE, text=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        sys.exit(f"make-tree: {tool}: {e}")
    paths = out.splitlines()
    if not paths:
        sys.exit(f"make-tree: {tool} printed no paths for {SESSION_TYPE}")
    return paths


def build_main(root, scale, seed, content, paths):
    b = Builder(root, seed, content)

    def rng_for(name):
        return random.Random(f"{seed}-main-{name}")

    def sz(n):
        return max(1, int(n * scale))

    b.mkdir("bin", rng_for("bin"))
    rng = rng_for("binaries")
    for rel in paths:
        if rel not in SHAPED:
            size = int((1 + 39 * rng.random() ** 1.3) * MB * scale)  # 1 to 40 MB, mostly smaller
            b.file(rel, max(size, 4096), rng, 0o755)

    rng = rng_for("telvix-server")
    deep_tree(b, rng, "bin/telvix-server", sz(2300), int(85 * MB * scale), 10,
              [".js", ".js", ".json", ".md", ".d.ts", ".css"], median=3000, exec_share=0.02,
              big=[("server-core.node", int(7 * MB * scale)), ("pty.node", int(2 * MB * scale))])
    b.file(PROBE, 24 * 1024, rng, 0o755)
    rng = rng_for("langrt")
    deep_tree(b, rng, "langrt", sz(6500), int(120 * MB * scale), 11,
                  [".py", ".py", ".py", ".pyc", ".txt", ".so", ".h"], median=5000, exec_share=0.03,
                  big=[(f"libpyrt.so.1.{i}", int(rng.uniform(1, 3) * MB * scale)) for i in range(4)])
    b.mkdir("langrt/bin", rng)
    b.file("langrt/bin/pyrt3.11", int(5 * MB * scale) + 1, rng, 0o755)
    b.link("langrt/bin/pyrt3", "pyrt3.11", rng)
    b.link("langrt/bin/pyrt", "pyrt3", rng)
    rng = rng_for("web")
    deep_tree(b, rng, "web", sz(3800), int(40 * MB * scale), 9,
              [".js", ".js", ".css", ".html", ".png", ".woff2", ".svg"], median=3500)
    rng = rng_for("web-debugmaps")
    deep_tree(b, rng, "web-debugmaps", sz(1400), int(60 * MB * scale), 8, [".js.map"],
              median=30000, sigma=0.9, files_per_dir=12, link_share=0.0)
    rng = rng_for("assets")
    deep_tree(b, rng, "assets", sz(1900), int(30 * MB * scale), 9,
              [".png", ".svg", ".ttf", ".json", ".jpg"], median=6000)
    rng = rng_for("addons")
    deep_tree(b, rng, "addons", sz(2400), int(20 * MB * scale), 12,
              [".js", ".json", ".md", ".txt", ".sh"], median=2500, exec_share=0.05)
    b.link("addons/dangling-current", "versions/does-not-exist", rng)
    b.fifo("addons/control.fifo", rng)
    b.finish()
    return b


def build_small(root, scale, seed, content, paths):
    b = Builder(root, seed, content)
    rng = random.Random(f"{seed}-small-frame")
    b.mkdir("bin", rng)
    for rel in paths:
        if rel not in SHAPED:
            b.file(rel, rng.randint(100, 400), rng, 0o755)
    for comp in ("bin/telvix-server", "addons", "assets", "web", "web-debugmaps"):
        b.mkdir(comp, rng)
        b.file(f"{comp}/{word(rng)}.json", rng.randint(100, 400), rng)
    b.file(PROBE, 200, rng, 0o755)
    rng = random.Random(f"{seed}-small-langrt")
    n = max(10, int(50000 * scale))
    deep_tree(b, rng, "langrt", n, 0, 10, [".py", ".py", ".pyc", ".txt", ".h"],
              files_per_dir=10, link_share=0.005, zero_share=0.0,
              size_fn=lambda r: r.randint(1024, 4096))
    b.finish()
    return b


def generate(out, tree, scale, seed, content, paths):
    root = os.path.join(out, tree)
    stamp_path = os.path.join(out, f"{tree}.stamp")
    stamp = {"version": GENERATOR_VERSION, "tree": tree, "scale": scale, "seed": seed, "paths": paths}
    try:
        with open(stamp_path) as f:
            if json.load(f) == stamp and os.path.isdir(root):
                print(f"{root}: up to date", flush=True)
                return
    except (OSError, ValueError):
        pass
    if os.path.lexists(stamp_path):
        os.unlink(stamp_path)
    if os.path.lexists(root):
        for dirpath, dirnames, _ in os.walk(root):  # read-only directories
            for d in dirnames:
                p = os.path.join(dirpath, d)
                if not os.path.islink(p):
                    os.chmod(p, 0o755)
        shutil.rmtree(root)
    os.makedirs(root)
    b = (build_main if tree == "main" else build_small)(root, scale, seed, content, paths)
    for rel in paths + [PROBE]:
        if not os.path.lexists(os.path.join(root, rel)):
            sys.exit(f"make-tree: {root}/{rel} was not made")
    with open(stamp_path, "w") as f:
        json.dump(stamp, f)
    print(f"{root}: {b.count} entries, {b.bytes / MB:.0f} MiB", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("out")
    ap.add_argument("--catalogue", required=True, metavar="TOOL", help="the ovx-catalogue-paths program")
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--trees", default="main,small")
    args = ap.parse_args()
    os.umask(0o022)
    paths = catalogue_paths(args.catalogue)
    content = Content(args.seed)
    os.makedirs(args.out, exist_ok=True)
    for tree in args.trees.split(","):
        if tree not in ("main", "small"):
            sys.exit(f"make-tree: unknown tree {tree}")
        generate(args.out, tree, args.scale, args.seed, content, paths)
    with open(os.path.join(args.out, PATHS_FILE), "w") as f:
        f.write("".join(p + "\n" for p in paths))


if __name__ == "__main__":
    main()
