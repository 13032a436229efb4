#!/usr/bin/env bash
# `make run`: installs the product's files under $KOVEX_ROOT and starts the
# installed server as a console program (`kovex_server debug`) on the
# simulated machine ($KOVEX_MACHINE, else the embedded default). Ctrl-C
# stops it.
#
# usage: scripts/run-server.sh [BUILD_DIR]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
root=${KOVEX_ROOT:-/var/lib/kovex}
mkdir -p "$root"
root=$(cd "$root" && pwd)
export KOVEX_ROOT=$root

"$here/install-root.sh" --build "$build" "$root"

dest="$root/Program Files/Tessavolt"
log="$dest/logs/kovex_server.log"
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac

cat <<EOF
kovex_server debug: console mode on the simulated machine
  root folder   $root (KOVEX_ROOT)
  machine       ${KOVEX_MACHINE:-the embedded default (set KOVEX_MACHINE to a machine file)}
  management    127.0.0.1:50056
  server log    $log
  console log   $dest/logs/kovex_server.stdout.log
  configuration $dest/conf/kovex.conf

Follow the log:       tail -f "$log"
In another terminal:  export KOVEX_ROOT="$root"
                      $build/ctl/kovexctl list nvme_drive
                      $build/tools/kxsim list
Stop the server:      Ctrl-C here (or: kill -INT <its pid>)
EOF

# In the foreground, so that Ctrl-C reaches the server; the server handles it
# and ends with 0, and this shell carries on.
status=0
"$dest/bin/kovex_server" debug || status=$?
if [ "$status" -eq 0 ]; then
  echo "kovex_server stopped"
else
  # The server returns negative statuses; a shell sees them modulo 256 (-19 is 237).
  echo "kovex_server ended with status $status; the end of its log:" >&2
  tail -n 15 "$log" >&2 || true
fi
exit "$status"
