#!/usr/bin/env bash
# Records the fixture window (1280 x 720) with the sound of a private sound
# server playing a tone, and reports
#   first_frame_ms  start request -> "started" (budget 150 ms)
#   stop_ms         stop line -> "finished" (budget 1000 ms)
#   cpu_pct         recorder CPU while recording, % of one core (budget 15 %)
# Exit 0 only when the file is a valid H.264/AAC MPEG-4 at 15/1 with the
# server's sound, and every budget holds.
#   recorder_bench.sh [--seconds N]
# RECORDER_BIN and RECORDER_FIXTURE_WINDOW name the programs (default: build/bin).
set -euo pipefail

seconds=10
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    *) echo "usage: $0 [--seconds N]" >&2; exit 2 ;;
  esac
done

# -noreset: a server reset after the last client left signals xvfb-run,
# which can break its own clean-up and end the run with status 5.
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" "$0" --seconds "$seconds"
fi

root=$(cd "$(dirname "$0")/../.." && pwd)
recorder_bin=${RECORDER_BIN:-$root/build/bin/ostrafen_screen_recorder}
window_bin=${RECORDER_FIXTURE_WINDOW:-$root/build/bin/recorder_test_window}
budget_first_frame_ms=150
budget_stop_ms=1000
budget_cpu_pct=15

work=$(mktemp -d)
window_pid=
recorder_pid=
sound_pid=
tone_pid=
cleanup() {
  [ -n "$recorder_pid" ] && kill "$recorder_pid" 2>/dev/null || true
  [ -n "$window_pid" ] && kill "$window_pid" 2>/dev/null || true
  [ -n "$tone_pid" ] && kill "$tone_pid" 2>/dev/null || true
  [ -n "$sound_pid" ] && kill "$sound_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

now_ns() { date +%s%N; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
fail() { echo "recorder_bench: $*" >&2; exit 1; }

# GStreamer scans its plugins once per user and keeps the result; on a new
# machine that scan would land in the first frame's time.
gst-inspect-1.0 >/dev/null 2>&1 || true

# A sound server of the bench's own, with one null output playing a tone: the
# recorder records its real sound source.
mkdir -p "$work/sound"
env -u DISPLAY HOME="$work/sound" XDG_CONFIG_HOME="$work/sound/config" XDG_RUNTIME_DIR="$work/sound" \
  PULSE_RUNTIME_PATH="$work/sound/runtime" PULSE_STATE_PATH="$work/sound/state" \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/sound/no-bus" \
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes --realtime=no \
  --high-priority=no --log-target="file:$work/sound/log" \
  -L "module-native-protocol-unix socket=$work/sound/native auth-anonymous=1" \
  -L "module-null-sink sink_name=speakers rate=48000" &
sound_pid=$!
for _ in $(seq 250); do
  [ -S "$work/sound/native" ] && break
  sleep 0.02
done
[ -S "$work/sound/native" ] || fail "sound server did not start: $(cat "$work/sound/log" 2>/dev/null)"
export PULSE_SERVER="unix:$work/sound/native"
env -u DISPLAY gst-launch-1.0 -q audiotestsrc is-live=true wave=sine freq=440 volume=0.5 ! audioconvert \
  ! pulsesink >/dev/null 2>&1 &
tone_pid=$!

# The window lives while its standard input (a FIFO held open here) stays open.
mkfifo "$work/window-in"
exec 3<>"$work/window-in"
"$window_bin" 1280 720 <&3 >"$work/xid" &
window_pid=$!
for _ in $(seq 300); do
  [ -s "$work/xid" ] && break
  kill -0 "$window_pid" 2>/dev/null || fail "fixture window did not start"
  sleep 0.1
done
xid=$(head -n1 "$work/xid")
[ -n "$xid" ] || fail "fixture window did not start"

out=$work/bench.mp4
t_request=$(now_ns)
coproc REC { exec "$recorder_bin" "$out" "$xid" 2>"$work/stderr"; }
recorder_pid=$REC_PID
read -t 150 -r line <&"${REC[0]}" || fail "no status line from the recorder: $(cat "$work/stderr")"
t_started=$(now_ns)
case $line in *'"status":"started"'*) ;; *) fail "expected started, got: $line" ;; esac
case $line in *'"detail"'*) fail "recording without the sound server: $line" ;; esac
ticks_started=$(cpu_ticks "$recorder_pid")

sleep "$seconds"

ticks_stop=$(cpu_ticks "$recorder_pid")
t_stop=$(now_ns)
echo stop >&"${REC[1]}"
read -t 150 -r line <&"${REC[0]}" || fail "no line after stop: $(cat "$work/stderr")"
t_finished=$(now_ns)
case $line in *'"status":"finished"'*) ;; *) fail "expected finished, got: $line" ;; esac
wait "$recorder_pid" && code=0 || code=$?
recorder_pid=
[ "$code" = 0 ] || fail "recorder exited with $code"

first_frame_ms=$(( (t_started - t_request) / 1000000 ))
stop_ms=$(( (t_finished - t_stop) / 1000000 ))
cpu_pct=$(awk -v t="$((ticks_stop - ticks_started))" -v hz="$(getconf CLK_TCK)" \
  -v ns="$((t_stop - t_started))" 'BEGIN { printf "%.1f", 100 * (t / hz) / (ns / 1e9) }')

info=$(gst-discoverer-1.0 -v "$out" 2>&1)
video=$(grep -m1 'video #' <<<"$info" || true)
audio=$(grep -m1 'audio #' <<<"$info" || true)
valid=1
for want in 'video/x-h264' 'width=(int)1280' 'height=(int)720' 'framerate=(fraction)15/1'; do
  grep -qF "$want" <<<"$video" || { echo "video stream lacks $want" >&2; valid=0; }
done
for want in 'audio/mpeg, mpegversion=(int)4' 'rate=(int)48000' 'channels=(int)2'; do
  grep -qF "$want" <<<"$audio" || { echo "audio stream lacks $want" >&2; valid=0; }
done

status=0
[ "$valid" = 1 ] || status=1
[ "$first_frame_ms" -le "$budget_first_frame_ms" ] || { echo "first frame over budget" >&2; status=1; }
[ "$stop_ms" -le "$budget_stop_ms" ] || { echo "stop over budget" >&2; status=1; }
awk -v c="$cpu_pct" -v b="$budget_cpu_pct" 'BEGIN { exit !(c <= b) }' || { echo "CPU over budget" >&2; status=1; }

echo "recording: ${seconds} s of a 1280 x 720 window with sound, file valid: $([ "$valid" = 1 ] && echo yes || echo no)"
echo "budgets: first_frame_ms<=$budget_first_frame_ms stop_ms<=$budget_stop_ms cpu_pct<=$budget_cpu_pct"
echo "first_frame_ms=$first_frame_ms stop_ms=$stop_ms cpu_pct=$cpu_pct"
exit $status
