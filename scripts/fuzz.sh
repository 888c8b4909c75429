#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/NAME.cpp, with clang's libFuzzer under
# AddressSanitizer+UBSan, in build/fuzz) and runs each for SECONDS (default
# 60) from its checked-in corpus fuzz/corpus/NAME/, one after the other.
# Naming targets builds and runs only those.
#
#   scripts/fuzz.sh [SECONDS] [NAME...]
#
# Each run works on a scratch copy of the corpus in build/fuzz/runs/NAME/
# (the checked-in corpus never grows); a finding leaves its reproducer there
# (crash-*, leak-*, timeout-*, oom-*) beside the run's log. Prints one line
# per target (executions, coverage, result) and exits non-zero on any crash,
# broken invariant, leak, input that takes over a second, or memory blow-up.
# Replay a reproducer with: build/fuzz/fuzz_NAME FILE
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds < 1)); then
  echo "usage: scripts/fuzz.sh [SECONDS] [NAME...]" >&2
  exit 2
fi
shift $(($# > 0 ? 1 : 0))
sources=()
build_args=()
if (($# == 0)); then
  sources=("$root"/fuzz/*.cpp)
else
  for name in "$@"; do
    if [[ ! -f $root/fuzz/$name.cpp ]]; then
      echo "scripts/fuzz.sh: no fuzz target $name (fuzz/$name.cpp)" >&2
      exit 2
    fi
    sources+=("$root/fuzz/$name.cpp")
    build_args+=("fuzz_$name")
  done
  build_args=(--target "${build_args[@]}")
fi
dir="$root/build/fuzz"
cxx="${FUZZ_CXX:-clang++-14}"

echo "=== fuzz: build ($cxx, libFuzzer, ASan+UBSan) in $dir"
# shellcheck source=compiler_cache.sh
source "$root/scripts/compiler_cache.sh"
if ! cmake -S "$root" -B "$dir" -DFUZZ=ON -DCMAKE_CXX_COMPILER="$cxx" "${cache_args[@]}" >/dev/null ||
  ! cmake --build "$dir" -j"$(nproc)" "${build_args[@]}" >"$dir/build.log" 2>&1; then
  tail -n 40 "$dir/build.log" 2>/dev/null
  echo "=== fuzz: build failed (log: $dir/build.log)"
  exit 1
fi

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

failed=0
targets=0
for src in "${sources[@]}"; do
  name="$(basename "$src" .cpp)"
  targets=$((targets + 1))
  bin="$dir/fuzz_$name"
  run="$dir/runs/$name"
  rm -rf "$run"
  mkdir -p "$run/corpus"
  if [[ -d $root/fuzz/corpus/$name ]]; then
    cp -r "$root/fuzz/corpus/$name/." "$run/corpus/"
  else
    echo "fuzz: no corpus at fuzz/corpus/$name; starting empty" >&2
  fi
  # -timeout: an input running over a second is a finding; -rss_limit_mb and
  # -malloc_limit_mb: so is memory past 2 GiB in all or in one allocation.
  "$bin" -max_total_time="$seconds" -timeout=1 -rss_limit_mb=2048 -malloc_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$run/" "$run/corpus" >"$run/log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/log" | tail -1)
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$run/log" | tail -1)
  stats=$(grep -E '^#[0-9]+.*cov: ' "$run/log" | tail -1)
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$stats")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$stats")
  corp=$(sed -nE 's/.* corp: ([0-9]+)\/.*/\1/p' <<<"$stats")
  artifact=$(find "$run" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o \
    -name 'timeout-*' -o -name 'oom-*' \) | head -1)
  if [[ $rc -eq 0 && -z $artifact ]]; then
    result="ok"
  else
    failed=$((failed + 1))
    kind="exit status $rc"
    [[ -n $artifact ]] && kind="$(basename "$artifact" | cut -d- -f1)"
    result="FAILED ($kind): log $run/log"
    [[ -n $artifact ]] && result+=", reproducer $artifact"
  fi
  printf '%-14s %10s execs  cov %5s  ft %6s  corpus %5s  rss %4s MB  %s\n' \
    "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "${rss:-?}" "$result"
done
if ((failed > 0)); then
  echo "=== fuzz: $failed of $targets targets failed"
  exit 1
fi
echo "=== fuzz: $targets targets ran ${seconds} s each without a finding"
