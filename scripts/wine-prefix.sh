#!/usr/bin/env bash
# Prepares and tears down the wine prefix of a Win32 test run.
#
#   scripts/wine-prefix.sh start PREFIX   a fresh prefix, with a wineserver kept up for the run
#   scripts/wine-prefix.sh stop PREFIX    ends that wineserver
#
# As root, the prefix belongs to the unprivileged test user (see wine-run.sh), who is
# created when missing.
set -euo pipefail

action=${1:?usage: wine-prefix.sh start|stop PREFIX}
prefix=${2:?usage: wine-prefix.sh start|stop PREFIX}
user=${QUILVAR_WINE_USER:-quilvar-test}

as_user() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u "$user" -- env WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' \
      HOME="$prefix/home" "$@"
  else
    env WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' HOME="$prefix/home" "$@"
  fi
}

case $action in
start)
  if [ "$(id -u)" -eq 0 ] && ! id -u "$user" >/dev/null 2>&1; then
    useradd --system --no-create-home --shell /usr/sbin/nologin "$user"
  fi
  [ -d "$prefix" ] && as_user wineserver -k >/dev/null 2>&1 || true
  rm -rf "$prefix"
  mkdir -p "$prefix/home"
  [ "$(id -u)" -eq 0 ] && chown -R "$user" "$prefix"
  # The server outlives this script: its output must not hold the test runner's pipes.
  as_user wineserver -p </dev/null >/dev/null 2>&1
  as_user wineboot -i </dev/null >"$prefix/home/wineboot.log" 2>&1
  echo "wine prefix ready: $prefix"
  ;;
stop)
  as_user wineserver -k </dev/null >/dev/null 2>&1 || true
  echo "wine prefix stopped: $prefix"
  ;;
*)
  echo "usage: wine-prefix.sh start|stop PREFIX" >&2
  exit 2
  ;;
esac
