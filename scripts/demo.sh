#!/bin/sh
# The sign-on demo: builds the deliverables, creates a demo key with
# tarvolin_keygen, starts the local sign-on stack on loopback and prints the
# address to open and the demo users. Ctrl-C stops everything. The stack
# itself is demo/stack.py.
#   scripts/demo.sh [--windows] [--once]
#     --windows   the 32-bit Windows build, run under wine
#     --once      one logon headlessly, then exit with its result
set -eu
cd "$(dirname "$0")/.."
. scripts/deps.sh

windows=""
once=""
for arg in "$@"; do
  case "$arg" in
    --windows) windows=yes ;;
    --once) once=yes ;;
    *) echo "usage: scripts/demo.sh [--windows] [--once]" >&2; exit 2 ;;
  esac
done

# Everything missing is named at once, and what the test command needs beyond.
packages="$BUILD_PACKAGES $STACK_PACKAGES ${windows:+$WINDOWS_PACKAGES}"
more=""
for pkg in $(missing_packages $(test_packages)); do
  case " $packages " in *" $pkg "*) ;; *) more="$more $pkg" ;; esac
done
if [ -n "$more" ]; then
  PACKAGES_NOTE="The test command (scripts/test.sh) needs more packages:$more"
  step=$(architecture_step $more)
  [ -z "$step" ] || PACKAGES_NOTE="$PACKAGES_NOTE
For those: $step"
fi
need_packages $packages

if [ -n "$windows" ]; then
  preset=demo-windows
  folder=stack/windows
  set -- --prefix "$folder/wineprefix"
else
  preset=demo
  folder=stack/native
  set --
fi
echo "Building ($preset)..."
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)" >/dev/null

mkdir -p "$folder"
exec python3 scripts/stack.py --build "build/$preset" --dir "$folder" --make-key "$@" ${once:+--once jsmith:tarvolin}
