# An image holding nothing but the static ovx-session-init binary.
#
#   docker build -t ovx-session-init:0.1.0 .
#
# The components are not part of this image: either mount them at
# /opt/session-components (a volume), or add them in a derived image from a tar made
# with `tar --numeric-owner -C session-components -cf session-components.tar .`
# (COPY of the directory would make every owner 0:0):
#
#   FROM ovx-session-init:0.1.0
#   ADD session-components.tar /opt/session-components/
#
# Nothing may create /mnt/init in the image: a forgotten volume mount must fail.

# Needs a registry (debian:bookworm-slim) and Debian's mirror (apt-get); offline, use
# scripts/make-image.sh. The build stage stays behind as an untagged image; remove it with
#   docker image prune --force --filter label=ovx-session-init.stage=build
FROM debian:bookworm-slim AS build
LABEL ovx-session-init.stage=build
RUN apt-get update \
 && apt-get install -y --no-install-recommends g++ cmake ninja-build \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /src
# Only what the release build reads, so edits to tests or scripts keep the cache.
COPY CMakeLists.txt CMakePresets.json ./
COPY src/ src/
RUN cmake --preset release \
 && cmake --build --preset release \
 && cmake --install build/release --strip --prefix /out

# No shell, no libraries, no /etc: the binary is static and needs none of them.
FROM scratch
COPY --from=build /out/bin/ovx-session-init /ovx-session-init
ENTRYPOINT ["/ovx-session-init"]
