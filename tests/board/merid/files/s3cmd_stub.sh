#!/bin/sh
# Stand-in for s3cmd in the upload tests: records every call (arguments
# separated by 0x1f, one call a line) in "calls" beside itself.
#   put : appends its process id to "put_pids"; waits while "hold" exists, or
#         while "hold_from" exists and holds a number not above this put's
#         (the first put is 1), at most 30 s; then prints one line unless
#         "put_silent" exists
#   info: exits with the number in "info_rc" (0 when missing)
dir=$(dirname "$0")
printf '%s\037' "$@" >> "$dir/calls"
printf '\n' >> "$dir/calls"
case "$3" in
  put)
    echo $$ >> "$dir/put_pids"
    n=$(grep -c "$(printf '\037')put$(printf '\037')" "$dir/calls")
    held() {
      [ -f "$dir/hold" ] && return 0
      [ -f "$dir/hold_from" ] && [ "$n" -ge "$(cat "$dir/hold_from")" ]
    }
    i=0
    while held && [ $i -lt 3000 ]; do sleep 0.01; i=$((i + 1)); done
    [ -f "$dir/put_silent" ] || echo "upload: '$4' -> '$5'"
    exit 0 ;;
  info)
    rc=0
    [ -f "$dir/info_rc" ] && rc=$(cat "$dir/info_rc")
    exit "$rc" ;;
esac
exit 1
