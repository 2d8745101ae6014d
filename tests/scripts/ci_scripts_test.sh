#!/usr/bin/env bash
# The CI entry points on stub stages: ./test.sh names every test that needed a
# rerun and fails on a test that fails every try; .ci/run runs every stage on a
# machine of 8 cores whatever the time, fails a stage that runs out of time
# there, leaves a stage out only on a smaller machine (saying so on its last
# line; the fuzz smoke run goes where the fuzz build goes, and runs before its
# tree is removed), and prints each stage's time and the tests that needed a
# rerun.
# Usage: ci_scripts_test.sh SOURCE_DIR
set -uo pipefail
src=$1
work=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
fails=0
check() {  # check WHAT FILE PATTERN (grep -E on FILE; WHAT says what is expected)
  if ! grep -Eq -- "$3" "$2"; then
    echo "FAILED: $1: no line matching /$3/ in:"; sed 's/^/  | /' "$2"; fails=1
  fi
}
check_not() {
  if grep -Eq -- "$3" "$2"; then
    echo "FAILED: $1: a line matches /$3/ in:"; sed 's/^/  | /' "$2"; fails=1
  fi
}
check_rc() {  # check_rc WHAT GOT WANT(0|nonzero)
  if [ "$3" = 0 ] && [ "$2" != 0 ] || [ "$3" != 0 ] && [ "$2" = 0 ]; then
    echo "FAILED: $1: exit status $2"; fails=1
  fi
}

# --- .ci/run on stub stages. STUB_<stage>_S: how long a stage takes;
# STUB_RERUN: what the test stages report as needing a rerun.
c=$work/ci
mkdir -p "$c/.ci" "$c/scripts" "$c/bin"
cp "$src/.ci/run" "$c/.ci/run"
cat >"$c/test.sh" <<'SH'
#!/usr/bin/env bash
if [ "${1:-}" = --sanitize ]; then sleep "${STUB_SAN_S:-0}"; else sleep "${STUB_FIRST_S:-0}"; fi
echo "tests that needed a rerun: ${STUB_RERUN:-none}"
SH
printf '#!/bin/sh\nmkdir -p build-fuzz\nsleep "${STUB_FUZZ_S:-0}"\n' >"$c/scripts/build-fuzz.sh"
# The smoke run needs the fuzz build's tree: it must run before its removal.
printf '#!/bin/sh\n[ -d "$1" ] || { echo "fuzz-smoke: no $1"; exit 1; }\n' >"$c/scripts/fuzz-smoke.sh"
printf '#!/bin/sh\nexit 0\n' >"$c/bin/cmake"
printf '#!/bin/sh\necho "$STUB_CORES"\n' >"$c/bin/nproc"
chmod +x "$c/test.sh" "$c/scripts/build-fuzz.sh" "$c/scripts/fuzz-smoke.sh" "$c/bin/cmake" "$c/bin/nproc"
ci() {  # ci OUT VAR=VALUE...
  local out=$1 d=$1.tree
  shift
  cp -r "$c" "$d"
  (cd "$d" && env PATH="$d/bin:$PATH" "$@" bash .ci/run >"$out" 2>&1)
}

# The runs are independent: they go side by side (and beside the test.sh
# checks below), each in a copy of the stub tree of its own (a run removes
# the fuzz build tree another run's smoke stage needs), each one's exit
# status in OUT.rc; they are checked once all have ended.
ci_bg() {  # ci_bg OUT VAR=VALUE...
  local out=$1
  (ci "$@"; echo $? >"$out.rc") &
}
# c1: the first stage took long enough that the sanitizer stage's estimate
# (1.6 times it, 16 s) does not fit in what is left (at most 15 s), though the
# stage itself would: the stub stages take only their start-up, which on a
# loaded machine is a second or two each.
ci_bg "$work/c1" STUB_CORES=8 CI_BUDGET_S=25 STUB_FIRST_S=10
ci_bg "$work/c2" STUB_CORES=4 CI_BUDGET_S=10 STUB_FIRST_S=5
# c3: the budget leaves the sanitizer stage a few seconds after the start-up
# of the first one, so it starts, and then runs out of time.
ci_bg "$work/c3" STUB_CORES=8 CI_BUDGET_S=8 STUB_SAN_S=60
ci_bg "$work/c5" STUB_CORES=4 CI_BUDGET_S=6 STUB_FIRST_S=60
ci_bg "$work/c4" STUB_CORES=8 STUB_RERUN="a.b c.d"
# c6: after the first stage at most 2 s are left: the fuzz build (estimate 5 s)
# is left out, and the smoke run with it.
ci_bg "$work/c6" STUB_CORES=4 CI_BUDGET_S=12 STUB_FIRST_S=10

# --- ./test.sh on a small project: one test passes, one passes on its second
# try, one always fails.
p=$work/proj
mkdir -p "$p/scripts"
cp "$src/test.sh" "$p/"
printf '#!/bin/sh\nexit 0\n' >"$p/scripts/install-deps.sh"
cat >"$p/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.20)
project(p NONE)
enable_testing()
add_test(NAME good COMMAND true)
add_test(NAME flaky COMMAND sh -c "[ -e ${CMAKE_BINARY_DIR}/tried ] || { touch ${CMAKE_BINARY_DIR}/tried; exit 1; }")
if(WITH_BAD)
  add_test(NAME bad COMMAND false)
endif()
CM
(cd "$p" && bash test.sh >"$work/t1" 2>&1); rc=$?
check_rc "test.sh with a flaky test" $rc 0
check "test.sh names the flaky test" "$work/t1" '^tests that needed a rerun: flaky$'
(cd "$p" && bash test.sh >"$work/t2" 2>&1); rc=$?
check_rc "test.sh on a passing suite" $rc 0
check "test.sh on a passing suite" "$work/t2" '^tests that needed a rerun: none$'
rm -rf "$p/build"
sed -i 's/^if(WITH_BAD)/if(TRUE)/' "$p/CMakeLists.txt"
(cd "$p" && bash test.sh >"$work/t3" 2>&1); rc=$?
check_rc "test.sh with a test that always fails" $rc nonzero
check "test.sh names the flaky test beside a failing one" "$work/t3" '^tests that needed a rerun: flaky$'
check "test.sh names the failing test" "$work/t3" '^tests that failed on every try: bad$'

wait
rc=$(cat "$work/c1.rc")
check_rc "8 cores, slow first stage" $rc 0
for s in '\./test\.sh' 'sanitizer suite' 'fuzz build' 'fuzz smoke' 'release build'; do
  check "8 cores: $s runs and its time is printed" "$work/c1" "^ci: $s took [0-9]+ s$"
done
check_not "8 cores: nothing left out" "$work/c1" 'left out'
check "8 cores: the last line sums up" <(tail -n 1 "$work/c1") '^ci: passed in [0-9]+ s on 8 cores: '
check "no rerun" "$work/c1" '^ci: tests that needed a rerun: none$'

rc=$(cat "$work/c2.rc")
check_rc "4 cores, slow first stage" $rc 0
check "4 cores: the sanitizer stage is left out and the last line says why" <(tail -n 1 "$work/c2") \
  'left out: sanitizer suite \(about [0-9]+ s needed, [0-9]+ s left, 4 cores\)'

rc=$(cat "$work/c6.rc")
check_rc "4 cores, no time for the fuzz build" $rc 0
check "4 cores: the smoke run is left out with the fuzz build" <(tail -n 1 "$work/c6") \
  'left out: .*fuzz build \(about [0-9]+ s needed, [0-9]+ s left, 4 cores\);fuzz smoke \(the fuzz build was left out\)'

rc=$(cat "$work/c3.rc")
check_rc "8 cores, a stage runs out of time" $rc nonzero
check "8 cores: the stage out of time fails CI" "$work/c3" '^ci: FAILED: sanitizer suite did not finish'
check_not "8 cores: the stage out of time fails CI" "$work/c3" '^ci: passed'

rc=$(cat "$work/c5.rc")
check_rc "4 cores, the README's test.sh runs out of time" $rc nonzero
check "4 cores: test.sh out of time fails CI" "$work/c5" '^ci: FAILED: \./test\.sh did not finish'

rc=$(cat "$work/c4.rc")
check_rc "a test needed a rerun" $rc 0
check "the tests that needed a rerun are printed" "$work/c4" \
  '^ci: tests that needed a rerun: \./test\.sh: a\.b c\.d;sanitizer suite: a\.b c\.d$'

exit $fails
