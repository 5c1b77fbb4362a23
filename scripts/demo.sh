#!/bin/sh
# Builds the native and the 32-bit Windows deliverables and creates a demo key
# file with tarvolin_keygen.
set -eu
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages $BUILD_PACKAGES $WINDOWS_PACKAGES

jobs=$(nproc)
for preset in native windows; do
  echo "== building $preset"
  cmake --preset "$preset" -DTARVOLIN_TESTS=OFF >/dev/null
  cmake --build --preset "$preset" -j "$jobs" >/dev/null
done
mkdir -p demo
./build/native/tarvolin_keygen demo/tarvolin.key
echo
echo "Native programs:  build/native/tarvolin_keygen"
echo "Windows programs: build/windows/tarvolin_keygen.exe"
echo "Demo key file:    demo/tarvolin.key"
