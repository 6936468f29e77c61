#!/bin/sh
# Runs a test against emulated devices: device_runner.sh UMOCKDEV_WRAPPER TEST ARGS...
# - umockdev's preload comes before the sanitizer's runtime, which ASan must
#   be told to accept; it is added to the caller's options (scripts/test.sh's
#   detect_leaks and abort_on_error among them), not put in their place.
# - The updater never reaches the machine's own system bus: it would take real
#   inhibitor locks (/dev/null/... is a path no socket can have).
wrapper=$1
shift
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
DBUS_SYSTEM_BUS_ADDRESS=unix:path=/dev/null/no-system-bus
export ASAN_OPTIONS DBUS_SYSTEM_BUS_ADDRESS
exec "$wrapper" "$@"
