#!/bin/sh
# wine-run.sh PREFIX PROGRAM [ARGS...]: runs a Windows program under wine in
# the test prefix PREFIX (made on first use), never the user's own prefix.
# The prefix gets the built-in install paths of harness.layout: the long
# one, and the 8.3 short names that the gateway module uses (wine makes other
# short names of its own). harness is found beside this script, or on the
# caller's PYTHONPATH where the script is a copy (the keygen test's).
# TARVOLIN_WINEDEBUG, when set, is its WINEDEBUG (else -all).
set -e
prefix=$1
shift
export WINEPREFIX="$prefix" WINEDEBUG="${TARVOLIN_WINEDEBUG:--all}" WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win32
mkdir -p "$(dirname "$prefix")"

# A prefix booted (once), and given the install paths (once).
ready_prefix() {
  if [ ! -f "$1/system.reg" ]; then
    { WINEPREFIX="$1" wineboot -i && WINEPREFIX="$1" wineserver -w; } </dev/null >/dev/null 2>&1 9>&- 8>&-
  fi
  if [ ! -f "$1/install-paths" ]; then
    PYTHONPATH="$(dirname "$0")/..${PYTHONPATH:+:$PYTHONPATH}" python3 -c \
      'import sys; from harness import layout; layout.make_prefix_paths(sys.argv[1])' "$1"
    : >"$1/install-paths"
  fi
}
# One caller at a time sets up the prefix and starts its server, however many
# tests start at once. The lock's descriptor (9) is closed for every wine
# process started here, so that the server and the prefix's services, which
# outlive this script, do not keep holding the lock.
exec 9>>"$prefix.lock"
flock 9
# TARVOLIN_PREFIX_TEMPLATE, when set, names a prefix that is only ever
# copied (its server gone, its registry written): a test's own prefix is
# made as a copy of it, much sooner than by booting one. Its system32
# (some 530 MB of the 590) is only read once the prefix is booted, and is
# shared with the template through hard links; the rest is copied. What the
# test already put in its prefix stays. A user who may not write beside the
# template (another account's prefix) boots a prefix of their own.
template=${TARVOLIN_PREFIX_TEMPLATE:-}
if [ -n "$template" ] && [ "$template" != "$prefix" ] && [ ! -f "$prefix/system.reg" ] &&
   [ -w "$(dirname "$template")" ]; then
  exec 8>>"$template.lock"
  flock 8
  ready_prefix "$template"
  flock -u 8
  exec 8>&-
  mkdir -p "$prefix/drive_c/windows"
  cp -aln "$template/drive_c/windows/system32" "$prefix/drive_c/windows/"
  cp -an "$template/." "$prefix/"
fi
ready_prefix "$prefix"
# A server that stays a minute after its last client: with wine's default of
# three seconds, a program started just as the server leaves can lose its
# connection ("recvmsg: Connection reset by peer"). A new server's first
# client boots the prefix's services, which keep that client's standard
# streams open for as long as they live: a test's pipes would then stay open
# until the server leaves. So the first client is started here, on /dev/null,
# while the lock keeps every other caller from reaching the new server first.
# (wineserver -p fails when a server of the prefix is already running.)
if wineserver -p60 </dev/null >/dev/null 2>&1 9>&-; then
  wine cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
fi
flock -u 9
exec 9>&-
exec wine "$@"
