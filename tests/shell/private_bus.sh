#!/bin/sh
# private_bus.sh COMMAND [ARG...]: runs COMMAND on a session bus of its own (dbus-run-session).
# The bus daemon, and every service it starts for the program (the accessibility bus and its
# registry), write to /dev/null instead of the test's output: such a service can outlive the test
# on a loaded machine, and while it holds the output open ctest waits for it until the test's
# time limit, however quickly the test itself ended.
if [ -n "${ZOVA_PRIVATE_BUS_DAEMON-}" ]; then
  exec dbus-daemon "$@" </dev/null >/dev/null 2>&1
fi
ZOVA_PRIVATE_BUS_DAEMON=1 exec dbus-run-session --dbus-daemon="$0" -- env -u ZOVA_PRIVATE_BUS_DAEMON "$@"
