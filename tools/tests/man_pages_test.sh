#!/usr/bin/env bash
# The man pages made at build time: one per tool, naming the version and
# every long option that --help lists.
# Usage: man_pages_test.sh MAN_DIR KESP_RECEIVE KESP_SEND
set -uo pipefail
man_dir=$1
shift
failures=0
for tool in "$@"; do
  name=$(basename "$tool")
  page="$man_dir/$name.1"
  if [ ! -s "$page" ]; then
    echo "FAIL: no man page $page" >&2
    failures=$((failures + 1))
    continue
  fi
  version=$("$tool" --version | awk '{ print $2 }')
  grep -qF "$version" "$page" || { echo "FAIL: $page lacks version $version" >&2; failures=$((failures + 1)); }
  for option in $("$tool" --help | grep -oE -- '--[a-z][a-z-]+' | sort -u); do
    # groff writes a minus as \-.
    grep -qF -- "${option//-/\\-}" "$page" ||
      { echo "FAIL: $page lacks $option" >&2; failures=$((failures + 1)); }
  done
done
echo "man_pages_test: $failures failed"
[ "$failures" -eq 0 ]
