#!/usr/bin/env bash
# The benchmark command: libzyl8ldap side by side with OpenLDAP's libldap.
# Installs what is missing, builds in build-bench/ (RelWithDebInfo, the
# benchmarks on), starts its own canned server and slapd, runs every scenario
# for both libraries alternately and prints the table.  A full run writes the
# table to bench/RESULTS.md; --quick (small counts, one pair) writes
# build-bench/RESULTS-quick.md.  The figures never change the exit status.
#
#   scripts/bench.sh [--quick] [--pairs N] [--only S1,S2,...]
set -euo pipefail
cd "$(dirname "$0")/.."

pkgs=(cmake ninja-build g++ pkg-config libbenchmark-dev libldap-dev slapd ldap-utils)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

quick=0
for a in "$@"; do [ "$a" = "--quick" ] && quick=1; done
results=bench/RESULTS.md
((quick)) && results=build-bench/RESULTS-quick.md

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZYL_BENCH=ON -DZYL_TESTS=OFF >/dev/null
ninja -C build-bench zylbench

build-bench/bench/zylbench "$@" --results "$results" --command "scripts/bench.sh${*:+ $*}" || \
  echo "bench: the runner stopped early (status $?)" >&2
echo "results written to $results" >&2
exit 0
