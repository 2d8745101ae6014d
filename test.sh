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
# A test that fails is run up to twice more (each failure is still printed): the
# end-to-end tests share the machine's cores with the whole suite, and a
# timing-bound test can lose its margin under that load.
ctest --test-dir "$builddir" --output-on-failure -j "$jobs" --repeat until-pass:3 "${ctest_args[@]}"
