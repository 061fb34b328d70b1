#!/usr/bin/env python3
"""Times the program against cp -a and a tar pipe on generated trees; run it through run.sh.

Runs inside a private mount namespace (run.sh starts it with unshare): /opt and /mnt get
tmpfs mounts here, the source tree is bound onto /opt/session-components and the target
(a directory on the trees' filesystem, or a fresh tmpfs) onto /mnt/init, so the program
runs with its fixed paths, and cp -a and tar copy the same list of paths from and to the
same places in the same namespace. For each tree and target: one untimed warm-up of
every command (which also checks that the program's copy matches cp -a's), then
--rounds rounds in which every command runs once, in an order shuffled each round
(seeded), the target emptied and the disk synced between runs outside the timing. Wall
time is taken around the whole child process; peak resident memory is GNU time's %M.
With --threads each program is a command per thread count (LABEL-tN), given its count
in OVX_BENCH_COPY_THREADS, which only a benchmark build reads.

--overlay gives the source a pod's shape: an overlay mount whose lower layer is the tree
(an image layer) and whose upper layer is an empty tmpfs. --cache picks how much of the
source is in the page cache when each run starts: warm (all of it, after the runs
before), cold (sync and drop_caches before each run, outside the timing) or partial
(every second file's pages dropped with posix_fadvise(POSIX_FADV_DONTNEED)).

--busy pins every command to one CPU and runs a busy loop pinned to the same CPU for the
whole benchmark, as on a node where other pods start beside the session: the program
(which reads its affinity mask) plans for one CPU, and shares it.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SRC = "/opt/session-components"
DST = "/mnt/init"
GNU_TIME = "/usr/bin/time"
# Read by benchmark builds only: the number of copying threads instead of the run-time choice.
THREADS_ENV = "OVX_BENCH_COPY_THREADS"
PEER_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"}
# Targets of the issue: ratio of medians to cp -a by target filesystem, and peak memory.
CP_RATIO_TARGET = {"ext4": 0.40, "tmpfs": 0.20}
RSS_TARGET_KIB = 4 * 1024


def load_paths(out):
    """The list make-tree.py laid the trees out for, as the catalogue gave it."""
    with open(os.path.join(out, "telvix.paths")) as f:
        return f.read().splitlines()


def sh(*argv):
    subprocess.run(argv, check=True)


def drop_all_caches():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def tree_files(tree_dir):
    """Every regular file of the tree, in a fixed order."""
    files = []
    for dirpath, dirnames, filenames in os.walk(tree_dir):
        dirnames.sort()
        for n in sorted(filenames):
            full = os.path.join(dirpath, n)
            if os.path.isfile(full) and not os.path.islink(full):
                files.append(full)
    return files


class Cache:
    """What of the source is in the page cache when a run starts."""

    def __init__(self, mode, tree_dir):
        self.mode = mode
        self.files = tree_files(tree_dir) if mode == "partial" else []
        self.spent = 0.0

    def prepare(self):
        t0 = time.perf_counter()
        if self.mode == "cold":
            drop_all_caches()
        elif self.mode == "partial":
            # Every file was read by the run before (the warm-up for the first): drop every
            # second one's pages. The lower layer's pages are the overlay's too.
            for i, path in enumerate(self.files):
                if i % 2:
                    continue
                fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
                try:
                    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
                finally:
                    os.close(fd)
        self.spent += time.perf_counter() - t0


# The CPU every command is pinned to under --busy, beside the busy loop; None: not pinned.
PINNED_CPU = None


def pin():
    if PINNED_CPU is not None:
        os.sched_setaffinity(0, {PINNED_CPU})


def start_hog(cpu):
    """A busy loop pinned to cpu, in a process of its own, until it is killed."""
    return subprocess.Popen(["python3", "-c", f"import os\nos.sched_setaffinity(0, {{{cpu}}})\nwhile True: pass"])


class Command:
    def __init__(self, label, argv, cwd, env, is_program):
        self.label, self.argv, self.cwd, self.env, self.is_program = label, argv, cwd, env, is_program
        self.walls, self.rss, self.cpu = [], [], []

    def run(self, tmpdir):
        rss_file = os.path.join(tmpdir, "rss")
        argv = [GNU_TIME, "-f", "%M %U %S", "-o", rss_file] + self.argv
        t0 = time.perf_counter()
        p = subprocess.run(argv, cwd=self.cwd, env=self.env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, preexec_fn=pin)
        wall = time.perf_counter() - t0
        out = p.stdout.decode(errors="replace")
        if p.returncode != 0 or (self.is_program and "Copy operation completed." not in out):
            sys.exit(f"bench: {self.label} failed with status {p.returncode}:\n{out}")
        with open(rss_file) as f:
            rss, user, system = f.read().split()[-3:]
        return wall, int(rss), float(user) + float(system)


def make_commands(programs, paths, threads, threads_label=None):
    cmds = []
    for label, path in programs:
        for n in threads:
            if n != "auto" and threads_label and label != threads_label:
                continue
            env = {"OVX_SESSION_TYPE": "telvix"}
            if n != "auto":
                env[THREADS_ENV] = n
            cmds.append(Command(label if n == "auto" else f"{label}-t{n}", [path], "/", env, True))
    cmds.append(Command("cp -a", ["cp", "-a", "--parents"] + paths + [DST + "/"], SRC, PEER_ENV, False))
    pipe = f'set -o pipefail; tar -C {SRC} -cf - "$@" | tar -C {DST} -xpf -'
    cmds.append(Command("tar|tar", ["bash", "-c", pipe, "tar"] + paths, "/", PEER_ENV, False))
    return cmds


class Target:
    """/mnt/init on the trees' filesystem (a bound directory) or on a fresh tmpfs."""

    def __init__(self, kind, out):
        self.kind = kind
        self.dir = os.path.join(out, "target")
        self.spent = 0.0

    def mount(self):
        if self.kind == "tmpfs":
            sh("mount", "-t", "tmpfs", "-o", "mode=0755", "bench-target", DST)
        else:
            if os.path.lexists(self.dir):
                sh("rm", "-rf", self.dir)
            os.mkdir(self.dir, 0o755)
            sh("mount", "--bind", self.dir, DST)

    def unmount(self):
        sh("umount", DST)
        if self.kind != "tmpfs":
            sh("rm", "-rf", self.dir)

    def empty(self):
        # Right after a run: on ext4 the blocks of a copy are not allocated yet (delayed
        # allocation), so removing it now costs no disk work, while removing it after a
        # sync costs a write and a discard per file. The sync then leaves no dirty data
        # of ours behind for the next run.
        t0 = time.perf_counter()
        if self.kind == "tmpfs":
            sh("umount", DST)
            sh("mount", "-t", "tmpfs", "-o", "mode=0755", "bench-target", DST)
        else:
            sh("find", DST, "-mindepth", "1", "-delete")
        os.sync()
        self.spent += time.perf_counter() - t0


def snapshot(root, paths):
    """Every entry below the listed paths: kind, mode, owner, size, mtime, link text."""
    seen = {}

    def add(rel):
        st = os.lstat(os.path.join(root, rel))
        kind = st.st_mode >> 12
        mtime = st.st_mtime_ns
        extra = ""
        if os.path.islink(os.path.join(root, rel)):
            extra = os.readlink(os.path.join(root, rel))
            mtime = -(-mtime // 1000)  # links' times are compared to the microsecond
        elif kind == 1:
            mtime = 0  # the program makes named pipes afresh, without the source's times
        seen[rel] = (kind, st.st_mode & 0o7777, st.st_uid, st.st_gid,
                     st.st_size if kind != 4 else 0, mtime, extra)

    for p in paths:
        add(p)
        full = os.path.join(root, p)
        if os.path.isdir(full) and not os.path.islink(full):
            for dirpath, dirnames, filenames in os.walk(full):
                for n in dirnames + filenames:
                    add(os.path.relpath(os.path.join(dirpath, n), root))
    return seen


def compare(label, mine, peer):
    diffs = [k for k in sorted(set(mine) | set(peer)) if mine.get(k) != peer.get(k)]
    if diffs:
        print(f"  WARNING: {label}'s copy differs from cp -a's in {len(diffs)} entries, e.g.:")
        for k in diffs[:5]:
            print(f"    {k}: {mine.get(k)} vs {peer.get(k)}")
    else:
        print(f"  {label}'s copy matches cp -a's ({len(mine)} entries)")
    return not diffs


def count_entries(root, paths):
    n = 0
    for p in paths:
        full = os.path.join(root, p)
        n += 1
        if os.path.isdir(full) and not os.path.islink(full):
            for _, dirnames, filenames in os.walk(full):
                n += len(dirnames) + len(filenames)
    return n


def run_case(tree, target, cache, cmds, paths, rounds, tmpdir, raw, check, order_seed=0):
    print(f"\n== {tree} tree -> {target.kind} target, {cache.mode} cache", flush=True)
    started = time.time()
    entries = count_entries(SRC, paths)
    target.mount()
    try:
        snaps = {}
        # Warm-up: page cache, first-run costs, and a check of the result (once for each
        # tree and target: the other cache modes copy the same).
        for c in cmds if check else []:
            target.empty()
            c.run(tmpdir)
            if c.label != "tar|tar":
                snaps[c.label] = snapshot(DST, paths)
        for c in cmds if check else []:
            if c.is_program:
                compare(c.label, snaps[c.label], snaps["cp -a"])
        if not check and cache.mode == "partial":
            target.empty()
            cmds[-1].run(tmpdir)  # the tar pipe reads every file: all cached again
        for c in cmds:
            c.walls, c.rss, c.cpu = [], [], []
        # A fresh order every round (seeded, so a rerun repeats it). In a fixed rotation
        # each command always follows the same one, and that biased the figures here: two
        # builds compared in one run, then again listed the other way round, each time the
        # one listed first (the one run right after tar) had the slower median, by 1.5x.
        # A seeded order still repeats its positions in every rerun: two builds compared
        # three times, cold, one was slower in 22 of 31 rounds, and 7 of 15 once listed
        # the other way round. --order-seed gives a rerun orders of its own.
        shuffle = random.Random(f"{tree}/{target.kind}/{order_seed}")
        for i in range(rounds):
            order = list(cmds)
            shuffle.shuffle(order)
            for c in order:
                target.empty()
                cache.prepare()
                wall, rss, cpu = c.run(tmpdir)
                c.walls.append(wall)
                c.rss.append(rss)
                c.cpu.append(cpu)
                raw.write(f"{tree},{target.kind},{cache.mode},{i},{c.label},{wall:.6f},{cpu:.2f},{rss}\n")
            print(f"  round {i + 1}/{rounds}: " + ", ".join(f"{c.label} {c.walls[-1]:.3f}s" for c in cmds),
                  flush=True)
    finally:
        target.unmount()
    print(f"  {time.time() - started:.0f} s for the case, {target.spent:.0f} s of it emptying the target,"
          f" {cache.spent:.0f} s preparing the cache")
    return entries


def report(tree, kind, mode, entries, cmds):
    cp = next(c for c in cmds if c.label == "cp -a")
    tar = next(c for c in cmds if c.label == "tar|tar")
    rows = []
    for c in cmds:
        med = statistics.median(c.walls)
        if c.is_program:
            r_cp = statistics.median(w / p for w, p in zip(c.walls, cp.walls))
            r_tar = statistics.median(w / p for w, p in zip(c.walls, tar.walls))
            verdict = []
            verdict.append("cp ok" if r_cp <= CP_RATIO_TARGET[kind] else "cp MISSED")
            verdict.append("tar ok" if r_tar < 1 else "tar MISSED")
            verdict.append("rss ok" if max(c.rss) <= RSS_TARGET_KIB else "rss MISSED")
            rows.append((tree, kind, mode, entries, c.label, med, statistics.median(c.cpu), f"{r_cp:.3f}",
                         f"{r_tar:.3f}", max(c.rss), " ".join(verdict) if mode == "warm" else ""))
        else:
            rows.append((tree, kind, mode, entries, c.label, med, statistics.median(c.cpu), "", "", max(c.rss), ""))
    return rows


def strace_counts(cmds, tmpdir, tree, paths, out):
    """System calls per copied entry, for the program and cp -a, one run each."""
    print(f"\n== system calls per entry, {tree} tree -> ext4 target (strace -c -f, one run each)")
    target = Target("ext4", out)
    entries = count_entries(SRC, paths)
    target.mount()
    try:
        for c in cmds:
            if not (c.is_program or c.label == "cp -a"):
                continue
            target.empty()
            log = os.path.join(tmpdir, "strace")
            subprocess.run(["strace", "-c", "-f", "-o", log] + c.argv, cwd=c.cwd, env=c.env, check=True,
                           stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
            calls = {}
            with open(log) as f:
                for line in f:
                    fields = line.split()
                    if len(fields) >= 5 and fields[0][0].isdigit() and fields[3].isdigit():
                        calls[fields[-1]] = int(fields[3])
            total = calls.pop("total", sum(calls.values()))
            top = sorted(calls.items(), key=lambda kv: -kv[1])[:10]
            print(f"  {c.label}: {total} calls for {entries} entries = {total / entries:.1f} per entry")
            print("    " + ", ".join(f"{k} {v / entries:.2f}" for k, v in top))
    finally:
        target.unmount()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True, help="directory holding the generated trees")
    ap.add_argument("--program", action="append", required=True, metavar="LABEL=PATH")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--order-seed", type=int, default=0, help="seed of the rounds' shuffled orders")
    ap.add_argument("--threads", default="auto",
                    help="comma-separated copying thread counts to run each program with (benchmark"
                         " builds only), or auto for its own choice")
    ap.add_argument("--threads-label", help="run the fixed counts of --threads for this program only")
    ap.add_argument("--trees", default="main,small")
    ap.add_argument("--targets", default="ext4,tmpfs")
    ap.add_argument("--strace", action="store_true")
    ap.add_argument("--cache", default="warm", help="comma-separated: warm, cold, partial")
    ap.add_argument("--overlay", action="store_true", help="the source as an overlay mount over the tree")
    ap.add_argument("--busy", action="store_true", help="every command pinned to one CPU beside a busy loop")
    ap.add_argument("--outer-ns", required=True, help="the caller's mount namespace, which must not be ours")
    args = ap.parse_args()

    if os.readlink("/proc/self/ns/mnt") == args.outer_ns:
        sys.exit("bench: run.py mounts over /opt and /mnt: start it through run.sh (a private mount namespace)")
    if os.geteuid() != 0:
        sys.exit("bench: must run as root")
    programs = []
    for p in args.program:
        label, _, path = p.rpartition("=")
        programs.append((label or os.path.basename(path), os.path.abspath(path)))
    paths = load_paths(args.out)
    threads = args.threads.split(",")
    for n in threads:
        if n != "auto" and not (n.isdigit() and int(n) > 0):
            sys.exit(f"bench: --threads takes positive counts or auto, not {n!r}")

    caches = args.cache.split(",")
    for m in caches:
        if m not in ("warm", "cold", "partial"):
            sys.exit(f"bench: --cache takes warm, cold or partial, not {m!r}")

    sh("mount", "--make-rprivate", "/")
    for d in ("/opt", "/mnt"):
        sh("mount", "-t", "tmpfs", "-o", "mode=0755", "bench-" + d[1:], d)
    os.mkdir(SRC, 0o755)
    os.mkdir(DST, 0o755)

    global PINNED_CPU
    hog = None
    if args.busy:
        PINNED_CPU = max(os.sched_getaffinity(0))
        hog = start_hog(PINNED_CPU)
        print(f"busy: every command pinned to CPU {PINNED_CPU}, beside a busy loop (pid {hog.pid})")
    try:
        run_all(args, programs, paths, threads, caches)
    finally:
        if hog:
            hog.kill()
            hog.wait()


def run_all(args, programs, paths, threads, caches):
    load_before = os.getloadavg()
    started = time.time()
    rows = []
    raw_path = os.path.join(args.out, time.strftime("results-%Y%m%d-%H%M%S.csv"))
    with tempfile.TemporaryDirectory() as tmpdir, open(raw_path, "w") as raw:
        raw.write("tree,target,cache,round,command,wall_s,cpu_s,peak_rss_kib\n")
        for tree in args.trees.split(","):
            tree_dir = os.path.join(args.out, tree)
            if args.overlay:
                layer = os.path.join(tmpdir, "layer")
                os.makedirs(layer, exist_ok=True)
                sh("mount", "-t", "tmpfs", "-o", "mode=0755", "bench-layer", layer)
                os.mkdir(os.path.join(layer, "upper"))
                os.mkdir(os.path.join(layer, "work"))
                sh("mount", "-t", "overlay", "bench-source", "-o",
                   f"lowerdir={tree_dir},upperdir={layer}/upper,workdir={layer}/work", SRC)
            else:
                sh("mount", "--bind", tree_dir, SRC)
            try:
                for kind in args.targets.split(","):
                    for n, mode in enumerate(caches):
                        cmds = make_commands(programs, paths, threads, args.threads_label)
                        if args.rounds:
                            entries = run_case(tree, Target(kind, args.out), Cache(mode, tree_dir), cmds, paths,
                                               args.rounds, tmpdir, raw, check=n == 0, order_seed=args.order_seed)
                            rows += report(tree, kind, mode, entries, cmds)
                if args.strace and tree == "small":
                    strace_counts(make_commands(programs, paths, threads), tmpdir, tree, paths, args.out)
            finally:
                sh("umount", SRC)
                if args.overlay:
                    sh("umount", os.path.join(tmpdir, "layer"))

    load_after = os.getloadavg()
    if not rows:
        return
    print(f"\n== results: median wall time and CPU time (user + system) of {args.rounds} rounds; ratios are"
          " medians of the per-round wall-time ratios; peak RSS is the largest of the rounds")
    print(f"load average at start {load_before[0]:.2f} {load_before[1]:.2f} {load_before[2]:.2f},"
          f" at end {load_after[0]:.2f} {load_after[1]:.2f} {load_after[2]:.2f};"
          f" {os.cpu_count()} CPUs, {len(os.sched_getaffinity(0))} in the affinity mask;"
          f" {time.time() - started:.0f} s in all")
    print(f"source: {'overlay over the tree' if args.overlay else 'the tree, bound'}"
          f"{f'; every command pinned to CPU {PINNED_CPU} beside a busy loop' if args.busy else ''}")
    print(f"{'tree':6} {'target':6} {'cache':7} {'entries':>7} {'command':12} {'median s':>9} {'cpu s':>6}"
          f" {'/cp -a':>7} {'/tar':>7} {'peak RSS':>10}  targets")
    for tree, kind, mode, entries, label, med, cpu, r_cp, r_tar, rss, verdict in rows:
        print(f"{tree:6} {kind:6} {mode:7} {entries:7} {label:12} {med:9.3f} {cpu:6.2f} {r_cp:>7} {r_tar:>7}"
              f" {rss / 1024:7.2f} MiB  {verdict}")
    print(f"raw timings: {raw_path}")


if __name__ == "__main__":
    main()
