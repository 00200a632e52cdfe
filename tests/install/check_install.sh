#!/usr/bin/env bash
# Installs the build into a scratch prefix, moves the installed tree
# elsewhere, and builds and runs a small consumer against the moved tree,
# once through pkg-config and once through find_package, each also with the
# command and the CMakeLists.txt that README.md shows, taken from it as they
# stand there.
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

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

# README.md's own lines: the pkg-config command (with the compiler and the
# sanitizer flags of this build for "c++") and its CMakeLists.txt, built
# without fmt to be found.
readme=$(dirname "$0")/../../README.md
readme_cc=$(grep -m1 -E '^c\+\+ -std=c\+\+17 app\.cpp ' "$readme") || fail "README shows no c++ command"
readme_cmake=$(awk '/^```cmake$/ { on = 1; next } /^```$/ { if (on) exit } on' "$readme")
echo "$readme_cmake" | grep -q find_package || fail "README shows no CMakeLists.txt"
mkdir "$scratch/readme"
cp "$consumer_dir/main.cpp" "$scratch/readme/app.cpp"
echo "$readme_cmake" >"$scratch/readme/CMakeLists.txt"
echo "== README's pkg-config command: $readme_cc"
(cd "$scratch/readme" && eval "${readme_cc/#c++/$cxx ${flags[*]}}" && ./app) || fail "README's pkg-config command"

# cmake_consumer WHAT SOURCE BUILD PROGRAM [CMAKE_ARG...]: configures, builds
# and runs a consumer against the moved tree.
cmake_consumer() {
  local what=$1 source=$2 build=$3 program=$4
  shift 4
  if "$cmake" -S "$source" -B "$build" "${generator[@]}" \
       -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
       -DCMAKE_CXX_FLAGS="${flags[*]}" "$@" >"$build.configure.log" 2>&1 &&
     "$cmake" --build "$build" >"$build.build.log" 2>&1; then
    "$build/$program" || fail "$what run"
  else
    cat "$build.configure.log" "$build.build.log" 2>/dev/null >&2 || true
    fail "$what build"
  fi
}

echo "== README's CMakeLists.txt, fmt not to be found"
cmake_consumer "README's CMake consumer" "$scratch/readme" "$scratch/readme-build" app \
  -DCMAKE_DISABLE_FIND_PACKAGE_fmt=ON

echo "== CMake consumer"
cmake_consumer "CMake consumer" "$consumer_dir" "$scratch/consumer-build" consumer
grep -qF "$prefix/lib/cmake/kesp_receiver" "$scratch/consumer-build/CMakeCache.txt" ||
  fail "find_package did not use the moved tree"

exit $status
