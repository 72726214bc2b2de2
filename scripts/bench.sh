#!/usr/bin/env bash
# The benchmark command: libzyl8ldap side by side with OpenLDAP's libldap.
# Installs what is missing, builds in build-bench/ (RelWithDebInfo, the
# benchmarks on), starts its own canned server and slapd (and for S7 a
# second slapd that the first refers to; for S8, S9, S14 and S15 a slapd
# with TLS and, for S15, an LDAPS responder of its own that hands out
# session tickets; for S16 a Kerberos KDC and a slapd that takes GSSAPI binds,
# in a private mount namespace), runs every scenario
# for both libraries alternately and prints the table.  A full run writes the
# table to bench/RESULTS.md; --quick (small counts, one pair) writes
# build-bench/RESULTS-quick.md.  The figures never change the exit status.
#
#   scripts/bench.sh [--quick] [--pairs N] [--only S1,S2,...]
#   scripts/bench.sh --python [--quick] [--rounds N]
#
# --python runs the Python package against python-ldap and ldap3 instead
# (python/bench/; a full run writes python/bench/RESULTS.md).
set -euo pipefail
cd "$(dirname "$0")/.."

for a in "$@"; do
  if [ "$a" = "--python" ]; then
    scripts/deps.sh python3-ldap python3-ldap3
    exec python/bench/run.sh "$@"
  fi
done

# The rival library comes from libldap-dev.
scripts/deps.sh libldap-dev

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
