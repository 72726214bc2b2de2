#!/usr/bin/env bash
# Builds everything and runs every test: the layer check of the includes,
# the plain build, then the whole suite again under
# AddressSanitizer+UndefinedBehaviorSanitizer, the
# concurrency tests under ThreadSanitizer, a clang build whose lock
# annotations are checked as errors, and each fuzz target for a while.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
fuzz_seconds=${ZYL_FUZZ_SECONDS:-60}

scripts/deps.sh

stage() { printf '\n=== %s ===\n' "$*"; }

stage "formatting (.clang-format)"
git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format --dry-run -Werror

stage "build (RelWithDebInfo)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZYL_BENCH=ON >/dev/null
stage "layer check: no include of a higher layer but those the internals README names"
ninja -C build check_layers
ninja -C build
stage "tests"
ctest --test-dir build --output-on-failure -j "$jobs"

stage "build and tests under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZYL_SANITIZE=address,undefined >/dev/null
ninja -C build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

stage "unit, integration, server-location, allocation-failure and stress tests under ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZYL_SANITIZE=thread >/dev/null
ninja -C build-tsan unit_tests integration_tests integration_internal_tests dns_tests toolkit_tests alloc_tests \
  tls_integration_tests referral_tests stress_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L 'unit|integration|dns|alloc|stress'

stage "clang build with the lock annotations checked (-Wthread-safety as errors), unit tests"
cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
ninja -C build-clang zyl8ldap unit_tests toolkit_tests
ctest --test-dir build-clang --output-on-failure -j "$jobs" -L unit

stage "Python package: pip install into a throwaway virtual environment, pytest"
python/run_tests.sh

stage "the main job: scripts/demo.sh"
scripts/demo.sh

if [ -x scripts/fuzz.sh ]; then
  stage "fuzz targets, ${fuzz_seconds}s in all"
  scripts/fuzz.sh "$fuzz_seconds"
fi
stage "all tests passed"
