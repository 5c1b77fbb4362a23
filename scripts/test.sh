#!/bin/sh
# Builds the native, sanitizer, fuzz and Windows builds and runs every test of
# each (the Windows tests under wine, in a prefix inside the build folder; the
# fuzz build runs each fuzz target briefly over its seeds).
#   scripts/test.sh [PRESET...]   only those builds (of windows, native,
#                                 sanitize, tsan, fuzz), in the order given
# At the end it names the tests that failed in each build and the command
# that runs them again.
set -eu
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages $(test_packages)
need_node_version
need_npm_packages

presets="windows native sanitize tsan fuzz"
for preset in "$@"; do
  case " $presets " in
    *" $preset "*) ;;
    *) echo "usage: scripts/test.sh [PRESET...] (presets: $presets)" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] && presets="$*"

jobs=$(nproc)
failed=""
report=""
skipped=""
configure_and_build() {
  preset=$1
  shift
  log="build-$preset.log"
  echo "building $preset (log: $log)"
  cmake --preset "$preset" "$@" >"$log" 2>&1 || { cat "$log"; return 1; }
  cmake --build --preset "$preset" -j "$jobs" >>"$log" 2>&1 || { cat "$log"; return 1; }
  rm -f "$log"
}

for preset in $presets; do
  echo "== $preset"
  extra="-DTARVOLIN_TESTS=ON"
  # The cross-build tests compare with the Windows build, where this run has one.
  case " $presets " in
    *" windows "*) [ "$preset" = native ] && extra="$extra -DTARVOLIN_PEER_BUILD=$(pwd)/build/windows" ;;
  esac
  # The fuzz build has only its own tests.
  [ "$preset" = fuzz ] && extra=""
  if configure_and_build "$preset" $extra; then
    # ctest lists the tests that failed here (and only then: an old list is removed first).
    failed_log="build/$preset/Testing/Temporary/LastTestsFailed.log"
    rm -f "$failed_log"
    echo "testing $preset"
    # What ctest prints goes to the terminal and to a file, whose list of
    # the tests that did not run names the skipped ones.
    output="build/$preset/Testing/ctest-output.txt"
    mkdir -p "build/$preset/Testing"
    # ctest's status, past the pipe into tee (a status that never came counts
    # as a failure).
    status_file=$(mktemp)
    { ctest --preset "$preset" -j "$jobs"; echo $? >"$status_file"; } 2>&1 | tee "$output"
    status=$(cat "$status_file")
    rm -f "$status_file"
    these=$(python3 scripts/skipped_tests.py "$output" "build/$preset" | sed "s/^/$preset: /")
    [ -n "$these" ] && skipped="$skipped
$these"
    if [ "$status" != 0 ]; then
      failed="$failed $preset"
      tests=$(sed 's/^[0-9]*://' "$failed_log" 2>/dev/null | tr '\n' ' ' || true)
      report="$report
$preset: ${tests:-(no test named: see ctest's output above)}
  rerun: ctest --preset $preset --rerun-failed --output-on-failure"
    fi
  else
    failed="$failed $preset(build)"
    report="$report
$preset: the build failed (log: build-$preset.log)"
  fi
done

if [ -n "$skipped" ]; then
  echo "Skipped tests, with the reason each gave:$skipped"
fi
if [ -n "$failed" ]; then
  echo "FAILED:$failed"
  echo "Failed tests by build:$report"
  exit 1
fi
echo "All builds passed their tests."
