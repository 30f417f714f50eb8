#!/bin/sh
# Runs a command with a private Secret Service: its own session bus and an
# unlocked login keyring in a throw-away home, gone when the command ends.
#   with-secret-service.sh CMD [ARGS...]
set -eu
if [ "$#" -eq 0 ]; then
  echo "usage: $0 CMD [ARGS...]" >&2
  exit 2
fi
for tool in dbus-run-session gnome-keyring-daemon; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$0: $tool is missing (install dbus and gnome-keyring)" >&2; exit 1; }
done
home=$(mktemp -d)
runtime=$(mktemp -d)
chmod 700 "$runtime"
cleanup() { rm -rf "$home" "$runtime"; }
trap cleanup EXIT
# Set before the bus starts: the daemon and libsecret find their folders here.
HOME=$home
XDG_DATA_HOME=$home/.local/share
XDG_RUNTIME_DIR=$runtime
KR_PW=${KR_PW:-ostrafen-test-keyring}
export HOME XDG_DATA_HOME XDG_RUNTIME_DIR KR_PW
unset DBUS_SESSION_BUS_ADDRESS
# The bus daemon must not hold the caller's output: a test runner waits for
# that pipe to close, and a bus orphaned by a killed test would keep it open.
quiet_bus=$runtime/dbus-daemon-quiet
printf '#!/bin/sh\nexec dbus-daemon "$@" </dev/null >/dev/null 2>&1\n' >"$quiet_bus"
chmod 700 "$quiet_bus"
status=0
# --unlock creates and unlocks the login collection without a prompt. The
# daemon can outlive the bus when the command is quick, so it is ended by
# its pid, which the bus knows.
dbus-run-session --dbus-daemon="$quiet_bus" -- sh -c '
  printf %s "$KR_PW" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 1
  keyring=
  for i in 1 2 3 4 5 6 7 8 9 10; do
    keyring=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
      sed -n "s/^ *uint32 //p")
    [ -n "$keyring" ] && break
    sleep 0.05
  done
  rc=0
  "$@" || rc=$?
  [ -n "$keyring" ] && kill "$keyring" 2>/dev/null
  exit "$rc"
' sh "$@" || status=$?
exit "$status"
