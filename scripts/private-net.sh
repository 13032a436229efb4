#!/bin/sh
# Runs a command in a network namespace of its own that has only the loopback
# interface, up. Servers started there (kovex_server debug on its fixed port
# 50056 included) cannot collide with any other server of the host, nor can
# the test's clients reach one by mistake.
#
#   private-net.sh COMMAND [ARG]...
#   private-net.sh --check      exit status 0 when such a namespace can be made here
#
# Needs unshare(1), ip(8) and user namespaces (root or not).
PATH="$PATH:/usr/sbin:/sbin"
if [ "$1" = "--check" ]; then
  exec unshare -rn sh -c 'ip link set lo up'
fi
exec unshare -rn sh -c 'ip link set lo up && exec "$@"' private-net.sh "$@"
