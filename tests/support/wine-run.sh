#!/bin/sh
# wine-run.sh PREFIX PROGRAM [ARGS...]: runs a Windows program under wine in
# the test prefix PREFIX (made on first use), never the user's own prefix.
# The prefix gets the built-in install paths: the long one, and the 8.3
# short names that the gateway module uses (wine makes other short names of
# its own).
set -e
prefix=$1
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win32
if [ ! -f "$prefix/system.reg" ] || [ ! -L "$prefix/drive_c/progra~1" ]; then
  mkdir -p "$(dirname "$prefix")"
  # One set-up at a time, however many tests start at once.
  flock "$prefix.lock" sh -c '
    set -e
    [ -f "$WINEPREFIX/system.reg" ] || { wineboot -i && wineserver -w; } >/dev/null 2>&1
    c="$WINEPREFIX/drive_c"
    if [ ! -L "$c/progra~1" ]; then
      mkdir -p "$c/Program Files/Marlux/Kelvandrix"
      ln -sfn Kelvandrix "$c/Program Files/Marlux/Kelvan~1"
      ln -sfn "Program Files" "$c/progra~1"
    fi'
fi
# A server that stays a minute after its last client: with wine's default of
# three seconds, a program started just as the server leaves can lose its
# connection ("recvmsg: Connection reset by peer"). A new server's first
# client starts the prefix's services, which would keep the caller's pipes
# open for as long as they live: start them here, on /dev/null.
if wineserver -p60 </dev/null >/dev/null 2>&1; then
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
fi
exec wine "$@"
