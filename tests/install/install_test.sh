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

export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -std=c99 -o "$prefix/consumer-pc" "$src_dir/consumer.c" $(pkg-config --cflags --libs zyl8ldap) \
   -Wl,-rpath,"$libdir"
"$prefix/consumer-pc"

cmake -S "$src_dir/cmake_consumer" -B "$prefix/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/cmake-build" >/dev/null
"$prefix/cmake-build/consumer"
