#!/usr/bin/env bash
# Installs every build and test dependency from Debian packages (as root, or
# through sudo when available) and configures the plain build.
set -euo pipefail

packages=(
  build-essential g++ cmake pkg-config ca-certificates util-linux procps
  libcurl4-openssl-dev libssl-dev libyaml-dev nlohmann-json3-dev libexpected-dev
  libgtest-dev libgmock-dev googletest libcpp-httplib-dev
  # Unicode simple case mapping for the texts the agent compares regardless of case.
  libunistring-dev
  # clang builds: fuzzing (its runtime is only recommended by clang) and lock analysis.
  clang-14 libclang-rt-14-dev clang-format
  # Compiler cache: a second build of the same sources, even from another clone, is mostly hits.
  ccache
  # Packaging and its checks.
  dpkg-dev fakeroot lintian systemd adduser
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
