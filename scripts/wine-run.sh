#!/usr/bin/env bash
# Runs one Win32 program under wine in the prefix that scripts/wine-prefix.sh prepared
# (QUILVAR_WINEPREFIX). As root it runs the program as the unprivileged test user, since
# wine run as root does not honour the read-only attribute the tests rely on.
set -euo pipefail

prefix=${QUILVAR_WINEPREFIX:?QUILVAR_WINEPREFIX names the prefix made by scripts/wine-prefix.sh}
user=${QUILVAR_WINE_USER:-quilvar-test}

export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' HOME=$prefix/home
if [ "$(id -u)" -eq 0 ]; then
  exec runuser -u "$user" -- env WINEPREFIX="$WINEPREFIX" WINEDEBUG="$WINEDEBUG" \
    WINEDLLOVERRIDES="$WINEDLLOVERRIDES" HOME="$HOME" wine "$@"
fi
exec wine "$@"
