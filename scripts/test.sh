#!/usr/bin/env bash
# Sets up the machine, checks the formatting and the lock annotations, then
# builds and runs the whole test suite three times: plain, under
# AddressSanitizer+UndefinedBehaviorSanitizer, and under ThreadSanitizer, then
# runs the fuzz targets briefly (scripts/fuzz.sh 20). Ends with one closing
# line of counts.
#
# scripts/test.sh --quick is the inner loop: the format check and the plain
# build and suite only, a few minutes once the compiler cache is warm. The
# whole run (no argument) is what CI runs.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
quick=0
case "${1:-}" in
  "") ;;
  --quick) quick=1 ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac
"$root/scripts/setup.sh" || exit 1

export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export ASAN_OPTIONS="detect_leaks=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

passed=0
failed=0
status=0

echo "=== format: clang-format"
if (cd "$root" && git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror); then
  passed=$((passed + 1))
else
  echo "=== format: files differ from .clang-format (run clang-format -i on them)"
  failed=$((failed + 1))
  status=1
fi

# The lock annotations, checked by clang's -Wthread-safety on every product
# source (scripts/build.sh tsa): from scratch about 2 minutes of CPU time,
# under 3 minutes on two busy cores. Budget: 10 minutes.
flavours=(plain asan tsan)
((quick)) && flavours=(plain)

echo "=== tsa: lock analysis (clang -Wthread-safety -Werror)"
if ((quick)); then
  echo "=== tsa: skipped (--quick)"
elif timeout --kill-after=60 600 "$root/scripts/build.sh" tsa; then
  passed=$((passed + 1))
else
  echo "=== tsa: lock analysis failed"
  failed=$((failed + 1))
  status=1
fi

for flavour in "${flavours[@]}"; do
  echo "=== $flavour: build"
  # The instrumented builds need only the tests and what they start; the
  # plain build also proves that the benchmarks and tools compile.
  targets=()
  [[ $flavour == plain ]] || targets=(--tests)
  if ! "$root/scripts/build.sh" "$flavour" "${targets[@]}"; then
    echo "=== $flavour: build failed"
    status=1
    failed=$((failed + 1))
    continue
  fi
  echo "=== $flavour: test"
  log="$root/build/$flavour/ctest.log"
  (cd "$root/build/$flavour" && ctest --output-on-failure -j2 --timeout 300) 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  summary=$(grep -E '[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
  if [[ -n "$summary" ]]; then
    f=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$summary")
    t=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$summary")
    passed=$((passed + t - f))
    failed=$((failed + f))
  fi
  [[ $rc -eq 0 ]] || status=1
done

if ((quick)); then
  echo "${passed} passed, ${failed} failed (--quick: plain suite only)"
  exit $status
fi

# Fuzzing, briefly: 20 s per target (about 2 minutes for six, plus the clang
# build); a finding leaves its reproducer under build/fuzz/runs/.
echo "=== fuzz: 20 s per target"
if "$root/scripts/fuzz.sh" 20; then
  echo "=== fuzz: passed"
  passed=$((passed + 1))
else
  echo "=== fuzz: failed"
  failed=$((failed + 1))
  status=1
fi
# The Debian package: built from a production build and checked (contents,
# lintian, the units, and as root an install and purge round trip that
# leaves the machine as it was). Budget: 15 minutes.
echo "=== package: build and check"
if PACKAGE_TEST_BUDGET=900 "$root/scripts/package-test.sh"; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
  status=1
fi
echo "${passed} passed, ${failed} failed"
exit $status
