#!/usr/bin/env bash
# The man pages as the build makes them render without a single warning,
# under both mandoc's linter and man-db's groff check: the seven written ones
# and the message reference pages made from the catalogs.
# Usage: man_test.sh BUILD_DIR
set -uo pipefail
case "${1:-}" in
  -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
esac
b=$1
fail=0
pages=()
for p in dodarir.8 dodarir-ctl.8 dodarir-log.1 dodarir-catalog.1 raslog.conf.5 \
         rastrigger.conf.5 dodarir-catalog.5 raslog.3 raslog-logd.7 raslog-logq.7 raslog-demo.7; do
  [ -f "$b/man/$p" ] || { echo "FAILED: no page $b/man/$p"; exit 1; }
done
pages=("$b"/man/*.[13578])
for page in "${pages[@]}"; do
  out=$(mandoc -T lint -W warning "$page" 2>&1) || true
  [ -z "$out" ] || { echo "FAILED: mandoc -T lint $page:"; echo "$out"; fail=1; }
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || true
  [ -z "$out" ] || { echo "FAILED: man --warnings $page:"; echo "$out"; fail=1; }
done
[ $fail -eq 0 ] && echo "man: ${#pages[@]} pages without warnings"
exit $fail
