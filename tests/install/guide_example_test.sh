#!/bin/sh
# The plug-in that opens docs/plugin-guide.md builds with the compile line the guide gives it
# (-std=c11, hidden symbols, nothing to link for the host functions), reads its setting and logs
# through the check tool.
# Usage: guide_example_test.sh GUIDE INCLUDE_DIR C_COMPILER CHECK_TOOL
set -eu
guide=$1
include=$2
compiler=$3
check=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

awk '/^```c$/ { inside = 1; next } /^```$/ { if (inside) exit } inside' "$guide" >"$work/hello.c"
"$compiler" -std=c11 -Wall -Wextra -Werror -pedantic -fPIC -shared -fvisibility=hidden \
  -I"$include" -o "$work/hello.so" "$work/hello.c"
chmod 755 "$work/hello.so"
printf 'limit = 2\n' >"$work/hello.conf"
"$check" --events 3 "$work/hello.so" >"$work/out" 2>"$work/err" || {
  cat "$work/out" "$work/err"
  exit 1
}
for expected in "logged    0 error, 0 warning, 3 info, 0 debug" "sdk       1.2"; do
  grep -qF "$expected" "$work/out" || { echo "missing: $expected"; cat "$work/out"; exit 1; }
done
grep -qF "logging at most 2 events (settings: $work/hello.conf)" "$work/err" || {
  cat "$work/err"
  exit 1
}
