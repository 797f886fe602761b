#!/bin/sh
# A fuzz run that dies (a crash, a kill) leaves no temporary root behind.
# usage: no_root_left.sh FUZZ_TARGET
set -u
target=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/roots"
for sig in SEGV KILL; do
  DODARIR_FUZZ_TMPDIR="$work/roots" "$target" -artifact_prefix="$work/" \
    -max_total_time=120 >"$work/out" 2>&1 &
  pid=$!
  n=0
  until ls -d "$work"/roots/dodarir-fuzz-* >/dev/null 2>&1; do
    n=$((n + 1))
    [ $n -gt 600 ] && { echo "FAILED: no root appeared"; kill -KILL $pid; exit 1; }
    sleep 0.1
  done
  kill -$sig $pid
  wait $pid
  n=0
  while ls -d "$work"/roots/dodarir-fuzz-* >/dev/null 2>&1; do
    n=$((n + 1))
    [ $n -gt 600 ] && { echo "FAILED: the root outlived a run ended by SIG$sig"; exit 1; }
    sleep 0.1
  done
  echo "SIG$sig: no root left"
done
