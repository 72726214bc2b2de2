#!/usr/bin/env bash
# Builds the package into a throwaway virtual environment (Debian's Python
# with its system site packages, where python3-ldap and python3-ldap3 live)
# and runs bench_clients.py.  A full run writes python/bench/RESULTS.md;
# --quick writes nothing but the table on standard output.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
venv=$(mktemp -d /tmp/zylpybenchvenvXXXXXX)
trap 'rm -rf "$venv"' EXIT
/usr/bin/python3 -m venv --system-site-packages "$venv"
"$venv/bin/pip" install -q --no-index --no-build-isolation "$root/python"
args=()
quick=0
for a in "$@"; do
  case $a in
    --python) ;;
    --quick) quick=1; args+=("$a") ;;
    *) args+=("$a") ;;
  esac
done
((quick)) || args+=(--results "$root/python/bench/RESULTS.md")
cd "$venv"
"$venv/bin/python" "$root/python/bench/bench_clients.py" "${args[@]}"
