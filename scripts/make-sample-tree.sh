#!/usr/bin/env bash
# Lays out a small component tree holding every path the catalogue names, for the demo
# and for end-to-end runs: directory trees with links, read-only directories, a named
# pipe, and a one-line script for every other path. The paths come from the catalogue
# itself, as TOOL (ovx-catalogue-paths, built beside the program) prints them, so a new
# session type needs nothing here. Usage: make-sample-tree.sh DIR TOOL
set -euo pipefail
usage="usage: make-sample-tree.sh DIR CATALOGUE_PATHS_TOOL"
root=${1:?$usage}
tool=${2:?$usage}
listing=$("$tool")
mapfile -t paths <<<"$listing"
[[ -n $listing ]] || { echo "make-sample-tree.sh: $tool printed no paths" >&2; exit 1; }
mkdir -p "$root"
cd "$root"

# Components with some shape of their own.
mkdir -p bin/telvix-server/builtin/extensions/telvix-kernels/probe-kit bin/telvix-server/lib
printf 'server\n' > bin/telvix-server/server.js
printf 'probe\n' > bin/telvix-server/builtin/extensions/telvix-kernels/probe-kit/envprobe
chmod 0755 bin/telvix-server/builtin/extensions/telvix-kernels/probe-kit/envprobe
ln -s ../server.js bin/telvix-server/lib/server-link.js
mkdir -p langrt/lib/python3/site langrt/bin
printf 'print("hi")\n' > langrt/lib/python3/site/hello.py
printf 'runtime\n' > langrt/bin/rt && chmod 0755 langrt/bin/rt
ln -s rt langrt/bin/rt3
mkdir -p assets/icons web/static web-debugmaps addons/theme
printf '<svg/>\n' > assets/icons/logo.svg
printf '<html></html>\n' > web/index.html
printf 'body{}\n' > web/static/app.css
printf '{"version":3}\n' > web-debugmaps/app.js.map
printf '{}\n' > addons/theme/package.json
ln -s does-not-exist addons/dangling
mkfifo addons/control.fifo

# Every other path: a directory when another path lies below it, else a script.
for p in "${paths[@]}"; do
  [[ -e $p || -L $p ]] && continue
  case $p in /* | *..* | '') echo "make-sample-tree.sh: unexpected path '$p'" >&2; exit 1 ;; esac
  parent=0
  for q in "${paths[@]}"; do [[ $q == "$p"/* ]] && parent=1; done
  if ((parent)); then
    mkdir -p "$p"
  else
    mkdir -p "$(dirname "$p")"
    printf '#!/bin/sh\necho %s\n' "$(basename "$p")" > "$p"
    chmod 0755 "$p"
  fi
done

chmod 0555 langrt/lib/python3
chmod 0444 web/index.html
touch -h -d '2001-02-03 04:05:06.123456789' web/index.html addons/dangling
