#!/usr/bin/env bash
# Builds every libFuzzer target (and everything they link) with the command
# that fuzz/README.md documents: clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, coverage instrumentation. Compiles only; no
# target is run. Folder: build-fuzz (or $1). Jobs: $FUZZ_JOBS, else nproc.
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-build-fuzz}"
if ! command -v clang++ >/dev/null; then
  echo "build-fuzz: clang++ missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
CC=clang CXX=clang++ cmake -S . -B "$out" -G Ninja -DUNIT_SANITIZE=ON \
  -DUNIT_BUILD_TESTS=OFF -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$out" -j "${FUZZ_JOBS:-$(nproc)}"
# Every target of fuzz/ must have been built.
missing=0
while read -r t; do
  [ -x "$out/fuzz/$t" ] || { echo "build-fuzz: $t not built" >&2; missing=1; }
done < <(cd fuzz && find . -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | sort | sed 's|.*|&/fuzz_&|')
exit "$missing"
