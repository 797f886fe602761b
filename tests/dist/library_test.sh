#!/usr/bin/env bash
# The RAS log library as the build makes it: libraslog.so carries the soname
# of the header's major version, and it exports exactly the calls that
# <dodarir/raslog.h> declares and libraslog/raslog.map lists, each under a
# version node of the map, and nothing of the platform code it holds inside.
# Usage: library_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
case "${1:-}" in
  -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
esac
b=$1 src=$2
fail=0
bad() { echo "FAILED: $*"; fail=1; }
header=$src/libraslog/include/dodarir/raslog.h
map=$src/libraslog/raslog.map

major=$(sed -n 's/^#define RASLOG_VERSION_MAJOR \([0-9]*\)$/\1/p' "$header")
so=$b/libraslog/libraslog.so.$major
[ -f "$so" ] || { echo "FAILED: no $so"; exit 1; }
soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libraslog.so.$major" ] || bad "soname is \"$soname\", not libraslog.so.$major"

# the calls the header declares (its static inline helpers are no symbols)
declared=$(grep -E '^[a-z].*\braslog_[a-z0-9_]+\(' "$header" | grep -v '^static' |
           sed -E 's/.*\b(raslog_[a-z0-9_]+)\(.*/\1/' | sort -u)
listed=$(sed -n 's/^ *\(raslog_[a-z0-9_]*\);$/\1/p' "$map" | sort -u)
# every defined global symbol but the version nodes' own (RASLOG_1.0, ABS)
exported=$(readelf --dyn-syms -W "$so" |
           awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") && $8 !~ /^RASLOG_/ { print $8 }')
names=$(echo "$exported" | sed 's/@.*//' | sort -u)
[ "$declared" = "$listed" ] || bad "the header and raslog.map differ: $(diff <(echo "$declared") <(echo "$listed") | grep '^[<>]' | tr '\n' ' ')"
[ "$names" = "$declared" ] || bad "exported and declared differ: $(diff <(echo "$names") <(echo "$declared") | grep '^[<>]' | tr '\n' ' ')"
unversioned=$(echo "$exported" | grep -v '@@\?RASLOG_[0-9.]*$')
[ -z "$unversioned" ] || bad "exported without a RASLOG_ version: $unversioned"
[ $fail -eq 0 ] && echo "library: $soname exports the $(echo "$declared" | wc -l) calls of the header, versioned"
exit $fail
