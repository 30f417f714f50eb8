#!/usr/bin/env bash
# Runs one screen-reader checker in a session of its own: a fresh runtime
# folder (so the accessibility bus socket is private), a private session bus
# and a private X display. usage: run_check.sh <checker.py> <Ostrafen binary>
set -u
checker=$1
program=$2

root=$(mktemp -d "${TMPDIR:-/tmp}/ostrafen-a11y.XXXXXX") || exit 1
chmod 700 "$root"
trap 'rm -rf "$root" 2>/dev/null || { sleep 1; rm -rf "$root"; }' EXIT
mkdir -p "$root/runtime" "$root/home"
chmod 700 "$root/runtime"

export XDG_RUNTIME_DIR=$root/runtime
export HOME=$root/home
export XDG_DATA_HOME=$root/home/data XDG_CONFIG_HOME=$root/home/config
export XDG_CACHE_HOME=$root/home/cache XDG_STATE_HOME=$root/home/state
export OSTRAFEN_A11Y_PROGRAM=$program
export OSTRAFEN_A11Y_STARTED=$root/started
# Keep the source folder free of byte-code caches.
export PYTHONDONTWRITEBYTECODE=1
unset NO_AT_BRIDGE DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS WAYLAND_DISPLAY DISPLAY

# xvfb-run -a can lose the race for a display number to a run beside it;
# try again when the checker never started.
for attempt in 1 2 3; do
  dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
    /usr/bin/python3 "$checker"
  rc=$?
  [ -e "$OSTRAFEN_A11Y_STARTED" ] && exit $rc
  echo "run_check: the session did not start (attempt $attempt, exit $rc)" >&2
done
exit 1
