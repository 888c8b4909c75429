#!/usr/bin/env bash
# Builds one flavour of the tree: scripts/build.sh plain|asan|tsan|release|tsa [--tests | targets...]
# --tests builds every test binary and the agent they start. release is the
# production build the package is made from: -O2 with Debian's hardening flags.
# tsa checks the lock annotations: the library, the local controller, every
# program and benchmark (no tests) with clang++-14 and -Wthread-safety -Werror,
# unoptimised and without debug information, since only the compile matters.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
flavour="${1:-plain}"
shift || true
case "$flavour" in
  plain) sanitize="" ;;
  asan) sanitize="address,undefined" ;;
  tsan) sanitize="thread" ;;
  release) sanitize="" ;;
  tsa) sanitize="" ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
dir="$root/build/$flavour"
# shellcheck source=compiler_cache.sh
source "$root/scripts/compiler_cache.sh"
args=(-DSANITIZE="$sanitize" "${cache_args[@]}")
if [[ $flavour == tsa ]]; then
  args+=(-DCMAKE_CXX_COMPILER=clang++-14 -DTHREAD_SAFETY=ON -DCMAKE_BUILD_TYPE=None)
fi
if [[ $flavour == release ]]; then
  args+=(-DCMAKE_BUILD_TYPE=Release)
  if command -v dpkg-buildflags >/dev/null; then
    # Every hardening feature Debian knows (lintian looks for them), set on
    # each configure so that the cache cannot keep stale flags.
    flags() { (cd "$root" && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"); }
    args+=("-DCMAKE_CXX_FLAGS=$(flags CPPFLAGS) $(flags CXXFLAGS)"
      "-DCMAKE_EXE_LINKER_FLAGS=$(flags LDFLAGS)")
  fi
fi
cmake -S "$root" -B "$dir" "${args[@]}" >/dev/null
if [[ ${1:-} == --tests ]]; then
  mapfile -t tests < <(cmake --build "$dir" --target help | sed -n 's/^\.\.\. \(.*_tests\)$/\1/p')
  set -- "${tests[@]}" remote-agent
fi
if (($#)); then
  cmake --build "$dir" -j"$(nproc)" --target "$@"
else
  cmake --build "$dir" -j"$(nproc)"
fi
