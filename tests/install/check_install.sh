#!/usr/bin/env bash
# Installs the build into a scratch prefix, moves the installed tree
# elsewhere, and builds and runs a small consumer against the moved tree,
# once through pkg-config and once through find_package.
#   check_install.sh BUILD_DIR CONSUMER_SOURCE_DIR CMAKE CXX [SANITIZERS]
set -euo pipefail
build_dir=$1
consumer_dir=$2
cmake=$3
cxx=$4
sanitize=${5:-}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

# A consumer of an instrumented library is instrumented alike.
flags=()
[ -n "$sanitize" ] && flags=(-fsanitize="$sanitize")

"$cmake" --install "$build_dir" --prefix "$scratch/installed" >/dev/null
# pkg-config cannot hand out paths with spaces, so the new place has none.
mv "$scratch/installed" "$scratch/moved"
prefix="$scratch/moved"

for file in lib/libkesp_receiver.so.1 lib/libkesp_receiver.so \
            include/kesp_receiver/kesp_receiver.h lib/pkgconfig/kesp_receiver.pc \
            lib/cmake/kesp_receiver/kesp_receiver-config.cmake \
            lib/cmake/kesp_receiver/kesp_receiver-config-version.cmake; do
  [ -e "$prefix/$file" ] || fail "$file is not installed"
done
if grep -q 'KESP_RECEIVER_HAS_KESP ON' "$prefix/lib/cmake/kesp_receiver/kesp_receiver-config.cmake"; then
  for file in lib/libkesp.so.1 include/kesp/qelto_log.h; do
    [ -e "$prefix/$file" ] || fail "$file is not installed"
  done
fi
grep -qxF 'prefix=${pcfiledir}/../..' "$prefix/lib/pkgconfig/kesp_receiver.pc" ||
  fail "the .pc file does not find its prefix from its own place"
# Nothing installed as text may point back at where it was built or installed.
if grep -rlF -e "$scratch/installed" -e "$build_dir" "$prefix" --include='*.cmake' --include='*.pc'; then
  fail "installed package files name the build or the first prefix"
fi

echo "== pkg-config consumer"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
libdir=$(pkg-config --variable=libdir kesp_receiver)
[ "$(cd "$libdir" && pwd)" = "$prefix/lib" ] || fail "pkg-config libdir $libdir is not in $prefix"
# shellcheck disable=SC2046  # the flags are meant to split
"$cxx" -std=c++17 "${flags[@]}" -o "$scratch/consumer-pc" "$consumer_dir/main.cpp" \
  $(pkg-config --cflags --libs kesp_receiver) -Wl,-rpath,"$libdir" || fail "pkg-config build"
[ -x "$scratch/consumer-pc" ] && { "$scratch/consumer-pc" || fail "pkg-config consumer run"; }

echo "== CMake consumer"
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
if "$cmake" -S "$consumer_dir" -B "$scratch/consumer-build" "${generator[@]}" \
     -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
     -DCMAKE_CXX_FLAGS="${flags[*]}" >"$scratch/configure.log" 2>&1 &&
   "$cmake" --build "$scratch/consumer-build" >"$scratch/build.log" 2>&1; then
  "$scratch/consumer-build/consumer" || fail "CMake consumer run"
else
  cat "$scratch/configure.log" "$scratch/build.log" 2>/dev/null >&2 || true
  fail "CMake consumer build"
fi
grep -qF "$prefix/lib/cmake/kesp_receiver" "$scratch/consumer-build/CMakeCache.txt" ||
  fail "find_package did not use the moved tree"

exit $status
