#!/usr/bin/env bash
# Builds the init image for linux/amd64 and linux/arm64 without a registry or a network:
# each image is `FROM scratch` plus the static program and its entry point, built by
# Debian's podman (no RUN step, so the foreign architecture needs no emulation), and a
# manifest list NAME over them. Optionally saves the list as an OCI archive.
#
#   make-image.sh [--oci-archive FILE] NAME [ARCH=PROGRAM ...]
#
# ARCH is amd64 or arm64. Without ARCH=PROGRAM pairs, both are built first with the
# release and release-aarch64 presets. Uses podman's own storage and configuration
# unless the caller points CONTAINERS_STORAGE_CONF / CONTAINERS_CONF elsewhere.
set -euo pipefail
usage="usage: make-image.sh [--oci-archive FILE] NAME [ARCH=PROGRAM ...]"
cd "$(dirname "$(realpath "$0")")/.."
archive=
if [[ ${1:-} == --oci-archive ]]; then
  archive=${2:?$usage}
  shift 2
fi
name=${1:?$usage}
shift
declare -A programs=()
if (($# == 0)); then
  for preset in release release-aarch64; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" >/dev/null
  done
  programs[amd64]=build/release/src/ovx-session-init
  programs[arm64]=build/release-aarch64/src/ovx-session-init
fi
for pair in "$@"; do
  arch=${pair%%=*}
  [[ $pair == *=* && ($arch == amd64 || $arch == arm64) ]] || { echo "make-image.sh: not ARCH=PROGRAM: $pair" >&2; exit 2; }
  programs[$arch]=${pair#*=}
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A list of the same name from an earlier run would gain a second entry per architecture.
if podman manifest exists "$name" 2>/dev/null; then
  podman manifest rm "$name" >/dev/null
fi
podman manifest create "$name" >/dev/null
for arch in "${!programs[@]}"; do
  ctx=$work/$arch
  mkdir "$ctx"
  # Stripped of its symbols, as `cmake --install --strip` would; the copy is the image's only file.
  strip_tool=strip
  [[ $arch == arm64 ]] && strip_tool=aarch64-linux-gnu-strip
  "$strip_tool" -o "$ctx/ovx-session-init" "${programs[$arch]}"
  chmod 0755 "$ctx/ovx-session-init"
  cat >"$ctx/Containerfile" <<'EOF'
FROM scratch
COPY ovx-session-init /ovx-session-init
ENTRYPOINT ["/ovx-session-init"]
EOF
  podman build --quiet --platform "linux/$arch" --manifest "$name" -f "$ctx/Containerfile" "$ctx" >/dev/null
  echo "built $name for linux/$arch from ${programs[$arch]}"
done
if [[ -n $archive ]]; then
  rm -f "$archive"
  podman manifest push --all --quiet "$name" "oci-archive:$archive"
  echo "saved $name to $archive"
fi
