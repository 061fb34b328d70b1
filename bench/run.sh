#!/usr/bin/env bash
# The copy benchmark: the program against cp -a and a tar pipe on generated component
# trees, onto the trees' own filesystem and onto a tmpfs. Builds nothing: give it the
# program (a Release, static build) and, to compare builds, more of them as LABEL=PATH.
#
#   bench/run.sh [options] PROGRAM [LABEL=PROGRAM ...]
#     --scale S        tree size factor (default 1: about 600 MB in 20,000 entries, and
#                      50,000 small files); 0.05 for a quick run
#     --rounds N       timed rounds per case (default 7; 0 with --strace: counts only)
#     --order-seed N   seed of the rounds' shuffled orders (default 0): rerun with another
#                      to see whether a small difference follows the order
#     --seed N         generator seed (default 1)
#     --trees LIST     main,small (default both)
#     --targets LIST   ext4,tmpfs (default both; "ext4" is the trees' own filesystem)
#     --threads LIST   run each program once per copying thread count, e.g. 1,2,4,auto
#                      ("auto": its own choice); benchmark builds (the bench preset) only
#     --threads-label L  the counts of --threads other than auto for program L only
#     --catalogue TOOL the catalogue's paths for the trees (default: ovx-catalogue-paths
#                      beside the first PROGRAM)
#     --cache LIST     warm,cold,partial: the source's pages cached when each run starts
#                      (default warm; cold drops all caches before each run, outside
#                      the timing, and needs root; partial drops every second file's)
#     --overlay        the source as an overlay mount over the tree, as in a pod
#     --busy           every command pinned to one CPU, beside a busy loop on that CPU
#     --strace         also count system calls per entry (program vs cp -a, small tree)
#     --out DIR        where the trees are generated (default bench/out; keep it on the
#                      same filesystem as the checkout)
# Needs root (mounts in a private mount namespace), python3, util-linux's unshare,
# GNU time (/usr/bin/time, Debian package "time") and, for --strace, strace.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scale=1 rounds=7 order_seed=0 seed=1 trees=main,small targets=ext4,tmpfs threads=auto catalogue='' strace=() out=$here/out
cache=warm overlay=() busy=() threads_label=()
programs=() paths=()
while (($#)); do
  case $1 in
    --scale) scale=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --order-seed) order_seed=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --trees) trees=$2; shift 2 ;;
    --targets) targets=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --threads-label) threads_label=(--threads-label "$2"); shift 2 ;;
    --catalogue) catalogue=$2; shift 2 ;;
    --strace) strace=(--strace); shift ;;
    --cache) cache=$2; shift 2 ;;
    --overlay) overlay=(--overlay); shift ;;
    --busy) busy=(--busy); shift ;;
    --out) out=$2; shift 2 ;;
    -h|--help) sed -n '2,29p' "$0"; exit 0 ;;
    -*) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    *)
      label=${1%%=*} path=${1#*=}
      [[ $1 == *=* ]] || { label=program; path=$1; }
      [[ -x $path ]] || { echo "run.sh: $path is not an executable program" >&2; exit 2; }
      programs+=(--program "$label=$(realpath "$path")") paths+=("$(realpath "$path")"); shift ;;
  esac
done
((${#programs[@]})) || { sed -n '2,29p' "$0" >&2; exit 2; }
catalogue=${catalogue:-$(dirname "${paths[0]}")/ovx-catalogue-paths}
[[ -x $catalogue ]] || { echo "run.sh: $catalogue is not the catalogue tool (see --catalogue)" >&2; exit 2; }
if [[ $threads != auto ]]; then
  # Another build would ignore the count and be measured under a label it does not earn.
  for p in "${paths[@]}"; do
    grep -q -a OVX_BENCH_COPY_THREADS "$p" ||
      { echo "run.sh: --threads needs benchmark builds (cmake --preset bench); $p is not one" >&2; exit 2; }
  done
fi
if [[ ,$cache, == *,cold,* ]] && ((EUID != 0)); then
  echo "run.sh: --cache cold drops the page cache (/proc/sys/vm/drop_caches): it needs root" >&2; exit 2
fi
((EUID == 0)) || { echo "run.sh: needs root (mount namespaces, tmpfs, ownership)" >&2; exit 2; }
for tool in unshare python3 cp tar; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing" >&2; exit 2; }
done
[[ -x /usr/bin/time ]] || { echo "run.sh: GNU time is missing (apt-get install time)" >&2; exit 2; }
if ((${#strace[@]})) && ! command -v strace >/dev/null; then
  echo "run.sh: strace is missing (apt-get install strace)" >&2; exit 2
fi

# One directory per scale and seed, so a quick run keeps the full-scale trees.
data=$out/s$scale-seed$seed
mkdir -p "$data"
echo "trees in $data ($(stat -f -c %T "$data") filesystem)"
python3 "$here/make-tree.py" "$data" --catalogue "$catalogue" --scale "$scale" --seed "$seed" --trees "$trees"
for p in "${programs[@]}"; do [[ $p == --program ]] || echo "$p: $(file -b "${p#*=}" | cut -d, -f1-4)"; done
exec unshare --mount --propagation private \
  python3 "$here/run.py" --out "$data" "${programs[@]}" --rounds "$rounds" --order-seed "$order_seed" --trees "$trees" \
  --targets "$targets" --threads "$threads" --cache "$cache" "${overlay[@]}" "${busy[@]}" "${threads_label[@]}" "${strace[@]}" --outer-ns "$(readlink /proc/self/ns/mnt)"
