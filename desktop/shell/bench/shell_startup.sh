#!/usr/bin/env bash
# Start-up of the desktop program with the real service: over several starts
# under a virtual X server, the time from the start to the page's first frame
# and to the first answered GET /api/sidecar-id on 127.0.0.1:8009. Medians
# are compared with 2,500 ms (first paint) and 3,000 ms (service identified).
# Exits 0 only when every start identified the service; the last line is
# start_to_identified_ms=<median> ratio=<median / 3000>.
#
# usage: shell_startup.sh [--runs N] [--bin <Ostrafen with the fixture page
#        and postwarden beside it>]
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
runs=5
bin=${OSTRAFEN_STARTUP_BIN:-$root/build/desktop/shell/supervisor-host/Ostrafen}
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --runs=*) runs=${1#--runs=}; shift ;;
    --bin) bin=$2; shift 2 ;;
    --bin=*) bin=${1#--bin=}; shift ;;
    *) echo "shell_startup: unknown argument $1" >&2; exit 2 ;;
  esac
done
paint_budget_ms=2500
identify_budget_ms=3000

if [ ! -x "$bin" ] || [ ! -x "$(dirname "$bin")/postwarden" ]; then
  echo "shell_startup: $bin with postwarden beside it is not built" >&2
  echo "shell_startup: cmake --build build --target ostrafen_supervisor_host" >&2
  exit 2
fi
if [ -z "${DISPLAY:-}" ]; then
  # -noreset: the server resets when the last client leaves, and a start
  # that connects during the reset finds no display.
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" "$0" --runs "$runs" --bin "$bin"
fi
if curl -s -o /dev/null --max-time 1 http://127.0.0.1:8009/api/sidecar-id; then
  echo "shell_startup: port 8009 answers already; stop that service first" >&2
  exit 2
fi

work=$(mktemp -d /tmp/ostrafen-startup-XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }

paints=()
identified=()
failed=0
for i in $(seq 1 "$runs"); do
  home=$work/run-$i
  mkdir -p "$home"
  log=$home/state/com.ostrafen.desktop/logs/frontend.log
  start=$(date +%s%3N)
  HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache \
    XDG_STATE_HOME=$home/state SECRET_KEY=startup-bench-key-0123456789abcdef0123 \
    "$bin" > "$home/out.txt" 2>&1 &
  pid=$!
  painted=
  answered=
  for _ in $(seq 1 1500); do
    if [ -z "$answered" ] && curl -s -o /dev/null --max-time 1 http://127.0.0.1:8009/api/sidecar-id; then
      answered=$(date +%s%3N)
    fi
    if [ -z "$painted" ] && [ -f "$log" ]; then
      painted=$(sed -n 's/.*\[page\] first-paint \([0-9]*\).*/\1/p' "$log" | head -n1)
    fi
    [ -n "$painted" ] && [ -n "$answered" ] && break
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "shell_startup: the program ended early:" >&2
      cat "$home/out.txt" >&2
      break
    fi
    sleep 0.01
  done
  # Closing sends the service its shutdown line; wait until the port is free.
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
  for _ in $(seq 1 500); do
    curl -s -o /dev/null --max-time 1 http://127.0.0.1:8009/api/sidecar-id || break
    sleep 0.02
  done
  if [ -z "$answered" ]; then
    echo "start $i: the service was not identified" >&2
    failed=1
    continue
  fi
  identified+=($((answered - start)))
  if [ -n "$painted" ]; then
    paints+=($((painted - start)))
    echo "start $i: first paint $((painted - start)) ms, service identified $((answered - start)) ms"
  else
    echo "start $i: no first paint, service identified $((answered - start)) ms"
  fi
done

if [ ${#paints[@]} -gt 0 ]; then
  p=$(median "${paints[@]}")
  echo "start_to_first_paint_ms=$p ratio=$(awk -v m="$p" -v b=$paint_budget_ms 'BEGIN { printf "%.2f", m / b }')"
fi
if [ ${#identified[@]} -eq 0 ]; then
  echo "start_to_identified_ms=none ratio=none"
  exit 1
fi
m=$(median "${identified[@]}")
echo "start_to_identified_ms=$m ratio=$(awk -v m="$m" -v b=$identify_budget_ms 'BEGIN { printf "%.2f", m / b }')"
exit $failed
