#!/usr/bin/env bash
# Installs the build tree under a temporary prefix, then builds and runs a C
# program against it twice: once with pkg-config, once with find_package.
set -euo pipefail
build_dir=$1
src_dir=$(cd "$(dirname "$0")" && pwd)
prefix=$(mktemp -d /tmp/zylinstXXXXXX)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name libzyl8ldap.so | head -1)")
test -f "$prefix/include/zyl8ldap.h"
# The toolkit goes where the library loads it from: its own folder.
for part in ssl sys cms pcxs; do test -f "$libdir/libzyl8$part.so"; done

# The configuration file beside the plugins names every shipped mechanism
# by its installed path, and the installed tool finds it by itself: a
# GSSAPI bind reaches the plugin, which reports that there is no ticket.
conf="$libdir/zyl8ldap/quarnldap.conf"
for mech in PLAIN SCRAM-SHA-1 SCRAM-SHA-256 SCRAM-SHA-512 SCRAM-SHA-1-PLUS SCRAM-SHA-256-PLUS SCRAM-SHA-512-PLUS \
    GSSAPI; do
  lib=$(awk -v m="$mech" '$1 == "plugin" && $2 == "sasl" && $3 == m { print $4 }' "$conf")
  test -n "$lib" && test -f "$lib"
done
if out=$(env -u QUARNLDAP_CONF KRB5_CONFIG=/dev/null KRB5CCNAME="FILE:$prefix/no-ccache" \
             "$prefix/bin/zylldap" whoami -H ldap://127.0.0.1:1 -Y GSSAPI 2>&1); then
  echo "GSSAPI bind without a ticket succeeded" >&2
  exit 1
fi
case "$out" in
  *"GSSAPI: gss_init_sec_context failed"*) ;;
  *) echo "the installed tool did not reach the GSSAPI plugin: $out" >&2; exit 1 ;;
esac

export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -std=c99 -o "$prefix/consumer-pc" "$src_dir/consumer.c" $(pkg-config --cflags --libs zyl8ldap) \
   -Wl,-rpath,"$libdir"
"$prefix/consumer-pc"

cmake -S "$src_dir/cmake_consumer" -B "$prefix/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/cmake-build" >/dev/null
"$prefix/cmake-build/consumer"
