#!/usr/bin/env bash
# Runs the program once on a generated sample tree inside a private mount namespace
# (tmpfs over /opt and /mnt there; the machine's own /opt and /mnt are untouched),
# then shows what it printed and the tree it made. The sample tree's paths come from
# ovx-catalogue-paths, built beside BINARY. Usage: demo-run.sh BINARY [SESSION_TYPE]
set -euo pipefail
bin=$(realpath "${1:?usage: demo-run.sh BINARY [SESSION_TYPE]}")
type=${2:-sorrel}
here=$(dirname "$(realpath "$0")")
tool=$(dirname "$bin")/ovx-catalogue-paths
[[ -x $tool ]] || { echo "demo-run.sh: $tool is missing (it is built with the program)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$here/make-sample-tree.sh" "$work/src" "$tool"
mkdir -p "$work/init"
status=0
unshare --mount --propagation private bash -c '
  set -e
  mount -t tmpfs none /opt && mount -t tmpfs none /mnt
  mkdir -p /opt/session-components /mnt/init
  mount --bind "$1/src" /opt/session-components
  mount --bind "$1/init" /mnt/init
  env -i OVX_SESSION_TYPE="$3" BRAMMOCK_NSS_SERVER_ADDRESS=https://sessions.example:8443 \
      BRAMMOCK_NSS_USER_TOKEN=demo-token "$2"
' demo "$work" "$bin" "$type" || status=$?
echo "--- exit status: $status"
echo "--- /mnt/init as the program left it:"
(cd "$work/init" && find . -mindepth 1 | sort | while read -r p; do
   if [[ -L "$p" ]]; then
     printf '%s %s -> %s\n' "$(stat -c '%A %U:%G' "$p")" "$p" "$(readlink "$p")"
   else
     printf '%s %s\n' "$(stat -c '%A %U:%G' "$p")" "$p"
   fi
 done)
echo "--- nss/brammock-nss.conf:"
cat "$work/init/nss/brammock-nss.conf" 2>/dev/null || true
exit "$status"
