#!/usr/bin/env bash
# Lays out the product's files in the install folder of a root, as the
# product's installer does on Windows in "C:\Program Files\Tessavolt":
#
#   bin/kovex_server     the server program (kovexctl `version` runs it with -v)
#   l10n/en-us.json      the event catalogue (the server's replacement catalogue,
#                        read by kovexctl `list event`)
#   led_conf/            the LED configuration files
#   conf/, logs/         created empty; what is in them is left alone
#
# The root is the simulated machine's root folder: "C:\Program Files" is
# "$ROOT/Program Files". The server itself installs nothing but its service
# entry (`kovex_server install`).
#
# usage: scripts/install-root.sh [--build DIR] [--link] [ROOT]
#   --build DIR  the build tree holding server/kovex_server (default: build)
#   --link       link the server program instead of copying it (tests)
#   ROOT         default: $KOVEX_ROOT, else /var/lib/kovex
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=build
link=0
root=
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=${2:?--build needs a folder}; shift 2 ;;
    --link) link=1; shift ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "install-root: unknown option $1" >&2; exit 2 ;;
    *) root=$1; shift ;;
  esac
done
root=${root:-${KOVEX_ROOT:-/var/lib/kovex}}
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac

server="$build/server/kovex_server"
if [ ! -x "$server" ]; then
  echo "install-root: $server is not built (run make first)" >&2
  exit 1
fi

dest="$root/Program Files/Tessavolt"
mkdir -p "$dest/bin" "$dest/conf" "$dest/logs" "$dest/l10n"

# Replaced by rename, so that a running server's program is never written over.
if [ "$link" = 1 ]; then
  ln -sfn "$server" "$dest/bin/.kovex_server.new"
else
  cp -f "$server" "$dest/bin/.kovex_server.new"
  chmod 0755 "$dest/bin/.kovex_server.new"
fi
mv -f "$dest/bin/.kovex_server.new" "$dest/bin/kovex_server"

cp -f "$src/server/events/l10n/en-us.json" "$dest/l10n/.en-us.json.new"
mv -f "$dest/l10n/.en-us.json.new" "$dest/l10n/en-us.json"

if [ -d "$src/server/led/led_conf" ]; then
  # The shipped tree replaces the previous one whole.
  rm -rf "$dest/.led_conf.new"
  cp -R "$src/server/led/led_conf" "$dest/.led_conf.new"
  rm -rf "$dest/led_conf"
  mv "$dest/.led_conf.new" "$dest/led_conf"
fi
