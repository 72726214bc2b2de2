#!/usr/bin/env bash
# Builds the Python package (python/) into a temporary virtual environment
# made from Debian's Python with its system site packages (pytest), and runs
# its tests against throwaway slapd servers.  Nothing is downloaded: the
# build uses Debian's setuptools (--no-build-isolation).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
python=${ZYL_PYTHON:-/usr/bin/python3}
venv=$(mktemp -d /tmp/zylpyvenvXXXXXX)
trap 'rm -rf "$venv"' EXIT
"$python" -m venv --system-site-packages "$venv"
"$venv/bin/pip" install -q --no-index --no-build-isolation "$root/python"
# From outside the checkout, so the installed package is the one tested.
cd "$venv"
"$venv/bin/python" -m pytest -q -p no:cacheprovider "$root/python/tests"
