#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test.
#   ./test.sh            normal build in build/
#   ./test.sh --sanitize AddressSanitizer + UndefinedBehaviorSanitizer build in build-san/
# Any further arguments are passed to ctest (for example -R block).
set -euo pipefail
cd "$(dirname "$0")"

sanitize=OFF
builddir=build
ctest_args=()
for a in "$@"; do
  case "$a" in
    --sanitize) sanitize=ON; builddir=build-san ;;
    *) ctest_args+=("$a") ;;
  esac
done

bash scripts/install-deps.sh

# Builds in other clones of the repository share the compiler cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

jobs=$(nproc)
cmake -S . -B "$builddir" -G Ninja -DUNIT_SANITIZE=$sanitize -DUNIT_BUILD_TESTS=ON >/dev/null
cmake --build "$builddir" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# A test that fails is run up to twice more (each failure is still printed),
# and every test that needed a rerun is named at the end: a test that passes
# only on a second try is a flake to mend, not a pass to forget. The result
# fails when a test failed on every try.
status=0
ctest --test-dir "$builddir" --output-on-failure -j "$jobs" "${ctest_args[@]}" || status=$?
failed_log="$builddir/Testing/Temporary/LastTestsFailed.log"
failed_names() { [ -f "$failed_log" ] && sed 's/^[0-9]*://' "$failed_log" | sort -u; true; }
first_failed=""
if ((status != 0)); then
  first_failed=$(failed_names)
  for try in 2 3; do
    [ -n "$(failed_names)" ] || break
    echo "test.sh: try $try of the tests that failed: $(failed_names | tr '\n' ' ')"
    status=0
    ctest --test-dir "$builddir" --output-on-failure -j "$jobs" --rerun-failed "${ctest_args[@]}" || status=$?
    ((status != 0)) || break
  done
fi
still_failed=""
((status == 0)) || still_failed=$(failed_names)
needed=$(comm -23 <(printf '%s\n' "$first_failed" | sed '/^$/d') <(printf '%s\n' "$still_failed" | sed '/^$/d') | tr '\n' ' ')
needed=${needed% }
echo "tests that needed a rerun: ${needed:-none}"
printf '%s\n' "${needed:-none}" >"$builddir/tests-that-needed-a-rerun.txt"
if ((status != 0)); then
  echo "tests that failed on every try: ${still_failed//$'\n'/ }"
fi
exit "$status"
