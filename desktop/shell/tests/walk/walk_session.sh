#!/usr/bin/env bash
# Runs one walk of the desktop program in a world of its own, so walks can run
# side by side: a private network namespace (the service's fixed port and the
# mail servers' ports are this walk's alone), a session bus with an unlocked
# keyring and the accessibility bus, a private X server, and a private home.
# The host name of the account service that the walks' e2e page names points
# at this walk's own loopback, with a certificate the walk's certificate
# bundle trusts (OSTRAFEN_WALK_TLS_CERT and _KEY), in a private mount
# namespace. Every other name, the product's placeholder service among them,
# is asked of 127.0.0.1, where the walk runs its own name server (resolver.py)
# that logs it and finds nothing.
#   walk_session.sh <program> [arguments...]
set -u

# Listing the tests needs none of it.
case "${2:-}" in --gtest_list_tests*) exec "$@" ;; esac

fail() {
  echo "walk_session: $*" >&2
  exit 1
}

case "${OSTRAFEN_WALK_STAGE:-}" in
  "")
    for tool in unshare:util-linux ip:iproute2 openssl:openssl Xvfb:xvfb xdotool:xdotool WebKitWebDriver:webkit2gtk-driver \
      dbus-run-session:dbus gnome-keyring-daemon:gnome-keyring; do
      command -v "${tool%%:*}" >/dev/null 2>&1 || fail "${tool%%:*} is missing (install ${tool#*:})"
    done
    /usr/bin/python3 -c 'import pyatspi' 2>/dev/null || fail "python3-pyatspi is missing (install python3-pyatspi)"
    export OSTRAFEN_WALK_STAGE=network
    if [ "$(id -u)" = 0 ]; then
      exec unshare --net --mount -- "$0" "$@"
    fi
    exec unshare --net --mount --map-root-user -- "$0" "$@"
    ;;
  network)
    ip link set lo up || fail "the loopback interface of the private network did not come up"
    tls=$(mktemp -d "${TMPDIR:-/tmp}/ostrafen-walk-tls-XXXXXX") || fail "no temporary folder"
    # The e2e build's account service (vite.config.ts).
    host=account.e2e.invalid
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=walk-ca \
      -keyout "$tls/ca.key" -out "$tls/ca.pem" 2>/dev/null &&
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$host" \
        -keyout "$tls/key.pem" -out "$tls/req.pem" 2>/dev/null &&
      printf 'subjectAltName=DNS:%s\n' "$host" >"$tls/ext" &&
      openssl x509 -req -in "$tls/req.pem" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial -days 2 \
        -extfile "$tls/ext" -out "$tls/cert.pem" 2>/dev/null || fail "the walk's certificate could not be made"
    cat /etc/ssl/certs/ca-certificates.crt "$tls/ca.pem" >"$tls/bundle.crt"
    { cat /etc/hosts; echo "127.0.0.1 $host"; } >"$tls/hosts"
    printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$tls/resolv.conf"
    mount --bind "$tls/bundle.crt" /etc/ssl/certs/ca-certificates.crt &&
      mount --bind "$tls/hosts" /etc/hosts &&
      mount --bind "$tls/resolv.conf" /etc/resolv.conf || fail "the walk's host names and certificates could not be put in place"
    export OSTRAFEN_WALK_TLS_DIR=$tls OSTRAFEN_WALK_TLS_CERT=$tls/cert.pem OSTRAFEN_WALK_TLS_KEY=$tls/key.pem
    export OSTRAFEN_WALK_STAGE=session
    exec "$(dirname "$0")/../../../sidecar/tests/support/with-secret-service.sh" "$0" "$@"
    ;;
  session) ;;
  *) fail "unknown stage $OSTRAFEN_WALK_STAGE" ;;
esac

root=$(mktemp -d "${TMPDIR:-/tmp}/ostrafen-walk-XXXXXX") || fail "no temporary folder"
chmod 700 "$root"
xvfb=
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$root" "${OSTRAFEN_WALK_TLS_DIR:-}"
}
trap cleanup EXIT
mkdir -p "$root/home"
Xvfb -displayfd 9 -screen 0 1280x1024x24 -nolisten tcp -noreset 9>"$root/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 1 250); do
  grep -q . "$root/display" 2>/dev/null && break
  kill -0 "$xvfb" 2>/dev/null || fail "Xvfb did not start"
  sleep 0.02
done
display=$(head -n1 "$root/display")
[ -n "$display" ] || fail "Xvfb named no display"
export DISPLAY=":$display"
# What the session bus starts on demand (the accessibility bus and its
# registry) takes the environment the bus began with, from before this X
# server: without this, every walk's registry would work on the display the
# whole test run shares, and walks side by side would wait on each other.
dbus-update-activation-environment DISPLAY || fail "the session bus did not take this walk's display"
export HOME=$root/home
export XDG_DATA_HOME=$root/home/data XDG_CONFIG_HOME=$root/home/config
export XDG_CACHE_HOME=$root/home/cache XDG_STATE_HOME=$root/home/state
unset WAYLAND_DISPLAY NO_AT_BRIDGE AT_SPI_BUS_ADDRESS
# Keep the source folder free of byte-code caches.
export PYTHONDONTWRITEBYTECODE=1
"$@"
