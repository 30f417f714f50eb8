#!/usr/bin/env bash
# Time from the start of the desktop program to its page's first animation
# frame, over 5 starts under a virtual X server. The fixture page reports the
# frame's wall-clock time through log_message; the median is compared with a
# 2,500 ms budget.
#
# usage: shell_first_paint.sh <Ostrafen binary with the fixture page>
set -euo pipefail
bin=${1:?usage: shell_first_paint.sh <Ostrafen binary>}
runs=5
budget_ms=2500

if [ -z "${DISPLAY:-}" ]; then
  # -noreset: the server resets when the last client leaves, and a start
  # that connects during the reset finds no display.
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" "$0" "$@"
fi

work=$(mktemp -d /tmp/ostrafen-first-paint-XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

times=()
for i in $(seq 1 $runs); do
  home=$work/run-$i
  mkdir -p "$home"
  log=$home/state/com.ostrafen.desktop/logs/frontend.log
  start=$(date +%s%3N)
  HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache \
    XDG_STATE_HOME=$home/state "$bin" > "$home/out.txt" 2>&1 &
  pid=$!
  painted=
  for _ in $(seq 1 600); do
    if [ -f "$log" ]; then
      painted=$(sed -n 's/.*\[page\] first-paint \([0-9]*\).*/\1/p' "$log" | head -n1)
      [ -n "$painted" ] && break
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "shell_first_paint: the program ended early:" >&2
      cat "$home/out.txt" >&2
      exit 1
    fi
    sleep 0.02
  done
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
  if [ -z "$painted" ]; then
    echo "shell_first_paint: no first paint within 12 s" >&2
    exit 1
  fi
  ms=$((painted - start))
  times+=("$ms")
  echo "start $i: ${ms} ms"
done

median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")
ratio=$(awk -v m="$median" -v b="$budget_ms" 'BEGIN { printf "%.2f", m / b }')
echo "shell first paint: median ${median} ms over ${runs} starts; ${ratio} of the ${budget_ms} ms budget"
[ "$median" -le "$budget_ms" ]
