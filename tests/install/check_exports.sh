#!/usr/bin/env bash
# Checks what the shared library offers the dynamic linker: its soname, the
# libraries it needs, and dynamic symbols that are all members of
# qelto::kesp::kesp_receiver::KespReceiver.
#   check_exports.sh PATH_TO_LIBKESP_RECEIVER
set -euo pipefail
library=$1
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

dynamic=$(readelf -d "$library")
grep -q 'Library soname: \[libkesp_receiver\.so\.1\]' <<<"$dynamic" || fail "soname is not libkesp_receiver.so.1"
grep -q 'Shared library: \[libkesp\.so\.1\]' <<<"$dynamic" || fail "libkesp.so.1 is not needed"
grep -q 'Shared library: \[libfmt\.so\.' <<<"$dynamic" || fail "libfmt is not needed"

# "ADDRESS TYPE NAME", the name demangled and possibly holding spaces.
symbols=$(nm -D --defined-only --demangle "$library" | cut -d' ' -f3-)
member='^qelto::kesp::kesp_receiver::KespReceiver::'
strays=$(grep -v -e "$member" <<<"$symbols" || true)
[ -z "$strays" ] || fail "symbols outside the exported class:"$'\n'"$strays"
for wanted in 'KespReceiver(' '~KespReceiver()' 'StartReceiver()' 'StopReceiver()' \
    'GetStatistics() const'; do
  grep -qF "KespReceiver::$wanted" <<<"$symbols" || fail "KespReceiver::$wanted is not exported"
done

[ $status -eq 0 ] && echo "exports of $library: $(wc -l <<<"$symbols") symbols, all of KespReceiver"
exit $status
