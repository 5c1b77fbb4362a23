#!/bin/sh
# wine-run.sh PREFIX PROGRAM [ARGS...]: runs a Windows program under wine in
# the test prefix PREFIX (made on first use), never the user's own prefix.
set -e
prefix=$1
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win32
if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$(dirname "$prefix")"
  # One prefix set-up at a time, however many tests start at once.
  flock "$prefix.lock" sh -c '[ -f "$WINEPREFIX/system.reg" ] || { wineboot -i && wineserver -w; } >/dev/null 2>&1'
fi
# The built-in install paths: the long one, and the 8.3 short names that the
# gateway module uses (wine makes other short names of its own).
drive_c="$prefix/drive_c"
if [ ! -L "$drive_c/progra~1" ]; then
  mkdir -p "$drive_c/Program Files/Marlux/Kelvandrix"
  ln -sfn "Program Files" "$drive_c/progra~1"
  ln -sfn Kelvandrix "$drive_c/Program Files/Marlux/Kelvan~1"
fi
exec wine "$@"
