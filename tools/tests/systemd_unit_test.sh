#!/usr/bin/env bash
# The systemd unit of kesp-receive: systemd-analyze verify finds nothing to
# say about it (pointed at the built program), and it keeps its sandbox.
# Usage: systemd_unit_test.sh UNIT_TEMPLATE KESP_RECEIVE
set -uo pipefail
template=$1
receive=$2
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd_unit_test: systemd-analyze is missing (scripts/bootstrap installs it)" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

unit="$work/kesp-receive.service"
sed "s|@KESP_RECEIVE_PATH@|$receive|" "$template" >"$unit"
# Any word from verify is a fault: it reports bad values without failing.
# The man page is checked by the man page test, not here.
if ! systemd-analyze verify --man=no "$unit" >"$work/verify.out" 2>&1 || [ -s "$work/verify.out" ]; then
  fail "systemd-analyze verify: $(cat "$work/verify.out")"
fi
# The sandbox: its own user, a read-only system, only its log directory.
for line in DynamicUser=yes ProtectSystem=strict LogsDirectory=kesp NoNewPrivileges=yes \
            CapabilityBoundingSet= ProtectHome=yes PrivateDevices=yes; do
  grep -qx -- "$line" "$unit" || fail "the unit lacks $line"
done
grep -E '^ExecStart=' "$unit" | grep -q -- "--output /var/log/kesp/" ||
  fail "the unit writes outside its log directory"
# The options it starts with are ones the program takes.
options=$(sed -n 's/^ExecStart=[^ ]* \(.*\) \$KESP_RECEIVE_OPTIONS$/\1/p' "$unit")
# shellcheck disable=SC2086
"$receive" $options --help >/dev/null 2>"$work/options.err" || fail "ExecStart options: $(cat "$work/options.err")"
echo "systemd_unit_test: $failures failed"
[ "$failures" -eq 0 ]
