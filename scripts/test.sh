#!/bin/sh
# Builds the native, sanitizer, fuzz and Windows builds and runs every test of
# each (the Windows tests under wine, in a prefix inside the build folder; the
# fuzz build runs each fuzz target briefly over its seeds).
set -eu
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages $BUILD_PACKAGES $FUZZ_PACKAGES $WINDOWS_PACKAGES $STACK_PACKAGES $PACKAGING_PACKAGES $BROWSER_PACKAGES $LOG_PACKAGES $(node_packages)
need_node_version
need_npm_packages

jobs=$(nproc)
failed=""
configure_and_build() {
  preset=$1
  shift
  cmake --preset "$preset" "$@" >"build-$preset.log" 2>&1 || { cat "build-$preset.log"; return 1; }
  cmake --build --preset "$preset" -j "$jobs" >>"build-$preset.log" 2>&1 || { cat "build-$preset.log"; return 1; }
  rm -f "build-$preset.log"
}

for preset in windows native sanitize tsan fuzz; do
  echo "== $preset"
  extra="-DTARVOLIN_TESTS=ON"
  [ "$preset" = native ] && extra="$extra -DTARVOLIN_PEER_BUILD=$(pwd)/build/windows"
  # The fuzz build has only its own tests.
  [ "$preset" = fuzz ] && extra=""
  if configure_and_build "$preset" $extra; then
    ctest --preset "$preset" -j "$jobs" || failed="$failed $preset"
  else
    failed="$failed $preset(build)"
  fi
done

if [ -n "$failed" ]; then
  echo "FAILED:$failed"
  exit 1
fi
echo "All builds passed their tests."
