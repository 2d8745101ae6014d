#!/usr/bin/env bash
# Installs the dependencies, builds the unit and runs its main job in a
# sandbox root under run/ (UNIT_ROOT). Writes nothing outside the repository
# apart from installing packages.
set -euo pipefail
cd "$(dirname "$0")"

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DUNIT_BUILD_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)"

export UNIT_ROOT="$PWD/run"
mkdir -p "$UNIT_ROOT"

# Simulated cameras: description files below $UNIT_ROOT/dev (kept when present).
if [ -x build/platform/v4l2sim/v4l2sim_setup ] && [ ! -e "$UNIT_ROOT/dev/video5" ]; then
  build/platform/v4l2sim/v4l2sim_setup
fi

# The supervisor starts and watches the programs it finds in the root. Modules,
# mounts, formats, network set-up, FTP and reboot are only recorded in
# run/cmd.log; its logs land in run/management/log.
if [ -x build/dizez/zoved_aravar ]; then
  for f in build/codec_server/vexa_codec.out build/board/core/qbrx.out; do
    if [ -x "$f" ]; then cp -f "$f" "$UNIT_ROOT/"; fi
  done
  export UNIT_CMD_LOG="$UNIT_ROOT/cmd.log" UNIT_CMD_DRY=1 UNIT_CMD_REAL=qbrx.out,vexa_codec.out
  exec build/dizez/zoved_aravar
fi
if [ -x build/board/core/qbrx.out ]; then
  exec build/board/core/qbrx.out "$@"
fi
echo "run.sh: built the libraries and laid out the simulated cameras under run/dev; the board program does not exist yet, so there is nothing to start."
