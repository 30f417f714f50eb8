#!/bin/sh
# Runs a test program on a session bus of its own. The bus, and the services
# it starts on demand (accessibility bus, settings), get a home folder of their
# own too, so nothing of them lands in the home the tests started with.
#   private_session_bus.sh <program> [arguments...]
home=$(mktemp -d "${TMPDIR:-/tmp}/ostrafen-test-bus-XXXXXX") || exit 1
trap 'rm -rf "$home"' EXIT
HOME=$home dbus-run-session -- "$@"
