#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and any named
# as arguments, where one is missing.
set -euo pipefail
pkgs=(cmake ninja-build g++ clang clang-format libclang-rt-14-dev libgtest-dev libgmock-dev
      libbenchmark-dev slapd ldap-utils libsasl2-modules libssl-dev openssl pkg-config dnsmasq-base
      softhsm2 libengine-pkcs11-openssl opensc krb5-kdc krb5-admin-server krb5-user libkrb5-dev
      libsasl2-modules-gssapi-mit sasl2-bin samba samba-ad-dc samba-ad-provision winbind smbclient
      iproute2 "$@")
# The Python package (python/): built and tested with Debian's Python only.
pkgs+=(python3-dev python3-venv python3-setuptools python3-pytest)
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
