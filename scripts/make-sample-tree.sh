#!/usr/bin/env bash
# Lays out a small component tree holding every path the catalogue names, for the demo
# and for end-to-end runs: single-file binaries, directory trees with links, read-only
# directories, a named pipe. Usage: make-sample-tree.sh DIR
set -euo pipefail
root=${1:?usage: make-sample-tree.sh DIR}
mkdir -p "$root"
cd "$root"
mkdir -p bin
bin() { printf '#!/bin/sh\necho %s\n' "$1" > "bin/$1"; chmod 0755 "bin/$1"; }
for f in git-credential-ovx distro-a distro-b tolvar scrivet linkenv distro-c distro-d \
         multi-exec distro-e distro-f ovx-supervisor ovx-inspector sorrel-session-run \
         telvix-session-run vantor-session-run aide-lsp jsengine ovx-editor-server \
         dravel-session-run; do
  bin "$f"
done
mkdir -p bin/telvix-server/builtin/extensions/telvix-kernels/probe-kit bin/telvix-server/lib
printf 'server\n' > bin/telvix-server/server.js
printf 'probe\n' > bin/telvix-server/builtin/extensions/telvix-kernels/probe-kit/envprobe
chmod 0755 bin/telvix-server/builtin/extensions/telvix-kernels/probe-kit/envprobe
ln -s ../server.js bin/telvix-server/lib/server-link.js
mkdir -p langrt/lib/python3/site langrt/bin
printf 'print("hi")\n' > langrt/lib/python3/site/hello.py
printf 'runtime\n' > langrt/bin/rt && chmod 0755 langrt/bin/rt
ln -s rt langrt/bin/rt3
chmod 0555 langrt/lib/python3
mkdir -p assets/icons web/static web-debugmaps addons/theme
printf '<svg/>\n' > assets/icons/logo.svg
printf '<html></html>\n' > web/index.html
printf 'body{}\n' > web/static/app.css
printf '{"version":3}\n' > web-debugmaps/app.js.map
printf '{}\n' > addons/theme/package.json
ln -s does-not-exist addons/dangling
mkfifo addons/control.fifo
chmod 0444 web/index.html
touch -h -d '2001-02-03 04:05:06.123456789' web/index.html addons/dangling
