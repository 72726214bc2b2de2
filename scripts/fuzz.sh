#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz and runs them one after another
# from their seed corpora within one total time budget (seconds, default
# ZYL_FUZZ_SECONDS or 60), split evenly across the targets (at least one
# second each).  Fails when a target crashes, leaks, hangs or trips a
# sanitizer; the reproducer stays in build-fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
total=${1:-${ZYL_FUZZ_SECONDS:-60}}
build=build-fuzz

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DZYL_FUZZ=ON -DZYL_TESTS=OFF >/dev/null
targets=()
for src in tests/fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
# Only the fuzz targets (and what they link) are needed here.
ninja -C "$build" "${targets[@]}"

seconds=$(( total / ${#targets[@]} ))
[ "$seconds" -ge 1 ] || seconds=1

# The longest input each target takes (libFuzzer's default is 4,096 bytes):
# what its entry point accepts, or for targets without a limit enough to
# cross the sizes the code under test handles in steps (the reader's first
# 64 KiB content area, DNS messages over TCP, several maximal lines).
max_len() {
  case "$1" in
    fuzz_ber_scanf) echo 1048576 ;;                 # refuses inputs above 1 MiB
    fuzz_ber_get_next) echo 262144 ;;               # PDUs beyond the first 64 KiB area
    fuzz_client_exchange | fuzz_ldif_reader) echo 65536 ;;  # refuse inputs above 64 KiB
    fuzz_dns_response | fuzz_control_parse) echo 65536 ;;
    fuzz_filter) echo 4096 ;;                       # refuses inputs above 4 KiB
    fuzz_conf_read | fuzz_server_info) echo 16384 ;;
    *) echo 8192 ;;
  esac
}

# A single allocation above 512 MiB fails the target: no input of a few
# kilobytes may make the library hold that much (memory follows what
# arrives, not what a header announces).
status=0
for name in "${targets[@]}"; do
  target=$build/tests/fuzz/$name
  seeds=tests/fuzz/corpus/${name#fuzz_}
  work=$build/corpus/${name#fuzz_}
  artifacts=$build/artifacts/$name
  mkdir -p "$work" "$artifacts"
  # Seeds stay untouched; new inputs go to the working corpus.
  dirs=("$work")
  [ -d "$seeds" ] && dirs+=("$seeds")
  echo "--- $name for ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      "$target" -max_total_time="$seconds" -max_len="$(max_len "$name")" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "${dirs[@]}"; then
    echo "FAILED: $name (reproducers in $artifacts)" >&2
    status=1
  fi
done
exit $status
