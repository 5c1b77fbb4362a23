#!/bin/sh
# Runs one fuzz target of the fuzz build for SECONDS seconds:
#   fuzz/run.sh TARGET SECONDS [LIBFUZZER_OPTION...]
# TARGET is base64, keyfile, token, sha256, ed25519, ed25519_fe32, cgi, settings, submit or explain; options go to libFuzzer
# (-fork=4 runs four processes, -ignore_crashes=1 goes on after a finding,
# one artifact each). The seeds in
# fuzz/corpus/TARGET are only read; new inputs go to a working corpus
# (build/fuzz/work/TARGET/corpus, kept from run to run) and a failing input
# to build/fuzz/work/TARGET/artifacts/. Replay one with
#   build/fuzz/fuzz/fuzz_TARGET FILE
# Set TARVOLIN_FUZZ_BUILD for another build folder, TARVOLIN_FUZZ_WORK for
# another working folder, TARVOLIN_FUZZ_FRESH=1 to start it empty.
# ed25519_fe32 (ed25519 in the 32-bit build's limbs) starts from ed25519's
# seeds and dictionary.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -lt 2 ]; then
  echo "usage: $0 TARGET SECONDS [LIBFUZZER_OPTION...]" >&2
  exit 2
fi
target=$1
seconds=$2
shift 2
build=${TARVOLIN_FUZZ_BUILD:-$(dirname "$here")/build/fuzz}
work=${TARVOLIN_FUZZ_WORK:-$build/work/$target}
binary=$build/fuzz/fuzz_$target
seeds=$here/corpus/${target%_fe32}
if [ ! -x "$binary" ]; then
  echo "$binary not found: cmake --preset fuzz && cmake --build --preset fuzz" >&2
  exit 2
fi
[ -d "$seeds" ] || { echo "no seed corpus $seeds" >&2; exit 2; }
[ "${TARVOLIN_FUZZ_FRESH:-}" = 1 ] && rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
dict=""
seed_name=$(basename "$seeds")
[ -f "$here/dict/$seed_name.dict" ] && dict="-dict=$here/dict/$seed_name.dict"
# The first corpus folder is the one libFuzzer writes to.
exec "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" $dict "$@" "$work/corpus" "$seeds"
