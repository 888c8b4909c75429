#!/usr/bin/env bash
# Builds one flavour of the tree: scripts/build.sh plain|asan|tsan [--tests | targets...]
# --tests builds every test binary and the agent they start.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
flavour="${1:-plain}"
shift || true
case "$flavour" in
  plain) sanitize="" ;;
  asan) sanitize="address,undefined" ;;
  tsan) sanitize="thread" ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
dir="$root/build/$flavour"
cmake -S "$root" -B "$dir" -DSANITIZE="$sanitize" >/dev/null
if [[ ${1:-} == --tests ]]; then
  mapfile -t tests < <(cmake --build "$dir" --target help | sed -n 's/^\.\.\. \(.*_tests\)$/\1/p')
  set -- "${tests[@]}" remote-agent
fi
if (($#)); then
  cmake --build "$dir" -j"$(nproc)" --target "$@"
else
  cmake --build "$dir" -j"$(nproc)"
fi
