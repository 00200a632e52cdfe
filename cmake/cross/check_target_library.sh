#!/usr/bin/env bash
# Checks a cross-built libkesp_receiver.so.1: a 64-bit shared object for the
# expected machine and byte order, with the soname and the export list the
# native library has (tests/install/check_exports.sh: only members of
# qelto::kesp::kesp_receiver::KespReceiver).
#   check_target_library.sh LIBRARY [MACHINE [ENDIAN]]
# MACHINE is the machine exactly as `readelf -h` names it (default AArch64),
# ENDIAN is little (default) or big.
set -euo pipefail
library=$1
machine=${2:-AArch64}
endian=${3:-little}
root=$(cd "$(dirname "$0")/../.." && pwd)
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

header=$(readelf -h "$library")
field() { sed -nE "s/^ *$1: +//p" <<<"$header"; }
[ "$(field Class)" = ELF64 ] || fail "$library is not a 64-bit ELF file"
[[ "$(field Data)" == *" $endian endian" ]] || fail "$library is not $endian-endian"
[[ "$(field Type)" == DYN* ]] || fail "$library is not a shared object"
[ "$(field Machine)" = "$machine" ] || fail "$library is for $(field Machine), not $machine"

# The native check, with one requirement left out: a cross build compiles
# fmt into the library (header-only), so it needs no libfmt.
if ! output=$(bash "$root/tests/install/check_exports.sh" "$library" 2>&1); then
  others=$(grep -vxF 'FAIL: libfmt is not needed' <<<"$output" || true)
  [ -z "$others" ] || { echo "$others" >&2; status=1; }
fi

[ $status -eq 0 ] && echo "$library: $machine $endian-endian shared object, soname and exports as the native library"
exit $status
