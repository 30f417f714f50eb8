#!/bin/sh
# Runs a command inside the service's private secret service once its test
# wrapper exists; until then runs it as it stands.
wrapper="$(dirname "$0")/../sidecar/tests/support/with-secret-service.sh"
if [ -x "$wrapper" ]; then
  exec "$wrapper" "$@"
fi
exec "$@"
