#!/bin/sh
# Stand-in for s3cmd in the upload tests: records every call (arguments
# separated by 0x1f, one call a line) in "calls" beside itself.
#   put : waits while "hold" exists (at most 30 s), then prints one line
#         unless "put_silent" exists
#   info: exits with the number in "info_rc" (0 when missing)
dir=$(dirname "$0")
printf '%s\037' "$@" >> "$dir/calls"
printf '\n' >> "$dir/calls"
case "$3" in
  put)
    i=0
    while [ -f "$dir/hold" ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i + 1)); done
    [ -f "$dir/put_silent" ] || echo "upload: '$4' -> '$5'"
    exit 0 ;;
  info)
    rc=0
    [ -f "$dir/info_rc" ] && rc=$(cat "$dir/info_rc")
    exit "$rc" ;;
esac
exit 1
