#!/usr/bin/env bash
# Installs the dependencies, builds the unit and runs it in a sandbox root
# under run/ (UNIT_ROOT): the supervisor zoved_aravar starts and watches the
# board program qbrx.out and the decode server vexa_codec.out. Outside
# commands of the unit (modules, mounts, formats, network set-up, FTP,
# reboot, killall, ...) are only written to run/cmd.log (command runner in dry
# mode); only the unit's own two programs really start. Ctrl-C stops it all.
# An existing run/ keeps its configuration (run/management).
set -euo pipefail
cd "$(dirname "$0")"

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DUNIT_BUILD_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)"

export UNIT_ROOT="$PWD/run"
export UNIT_CMD_LOG="$UNIT_ROOT/cmd.log"
export UNIT_CMD_DRY=1
export UNIT_CMD_REAL=qbrx.out,vexa_codec.out
export UNIT_FRAMEMEM="qbrx_run_$(id -u)"
mkdir -p "$UNIT_ROOT/management"

# The programs and the library where the unit expects them.
ln -sf "$PWD/build/board/core/app/qbrx.out" "$UNIT_ROOT/qbrx.out"
ln -sf "$PWD/build/media/core/libvexadvr.so" "$UNIT_ROOT/libvexadvr.so"
ln -sf "$PWD/build/codec_server/vexa_codec.out" "$UNIT_ROOT/vexa_codec.out"
[ -e "$PWD/build/detrak/libdetrak.so" ] && ln -sf "$PWD/build/detrak/libdetrak.so" "$UNIT_ROOT/libdetrak.so"

# Simulated cameras: description files below run/dev (kept when present).
[ -e "$UNIT_ROOT/dev/video5" ] || build/platform/v4l2sim/v4l2sim_setup
# No personality: the board core alone.
[ -e "$UNIT_ROOT/management/APP_RUN" ] || printf 'NONE' > "$UNIT_ROOT/management/APP_RUN"
# Main configuration (kept when present).
build/board/core/app/qbrx_sandbox_setup

if [ "$(id -u)" != 0 ] && [ "$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start 2>/dev/null || echo 1024)" -gt 554 ]; then
  echo "run.sh: ports 554 and 556 need root (or net.ipv4.ip_unprivileged_port_start=554)" >&2
fi

cat <<'URLS'
The unit is starting (Ctrl-C stops it):
  RTSP  rtsp://127.0.0.1:554/mux1
  RTMP  rtmp://127.0.0.1:556/live/mux1
  UDP   udp://127.0.0.1:5000   (MPEG-TS of mux 2)
  log of outside commands: run/cmd.log; logs: run/management/log
URLS

# Ctrl-C reaches the supervisor, which ends; the programs it started run in
# sessions of their own, so they get the stop signal from here at once and are
# waited for before the script tidies up.
units="^$UNIT_ROOT/(qbrx|vexa_codec)\.out"
trap 'pkill -TERM -f "$units" 2>/dev/null || true' INT TERM
status=0
build/dizez/zoved_aravar || status=$?
pkill -TERM -f "$units" 2>/dev/null || true
for _ in $(seq 100); do
  pgrep -f "$units" >/dev/null || break
  sleep 0.05
done
pkill -KILL -f "$units" 2>/dev/null || true
rm -f "/dev/shm/$UNIT_FRAMEMEM"
# The decode server ends on its stop signal without removing its queues.
pgrep -f "vexa_codec\.out -s" >/dev/null || rm -f /dev/shm/33333 /dev/shm/33334
[ "$status" -eq 130 ] && status=0  # stopped with Ctrl-C
exit "$status"
