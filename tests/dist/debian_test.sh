#!/usr/bin/env bash
# The Debian packages, end to end without booting: built from debian/ with
# dpkg-buildpackage (build_debs.sh), their control fields and computed
# Depends, lintian with no error and no warning on any of them, the files of
# each package, and the installed programs, which have no fault switch, run
# from a scratch root the three are unpacked into (dpkg --unpack: their
# maintainer scripts act on a booted system, which scripts/booted-root
# tries). Costs one package build (about 35 s on 2 cores).
# Usage: debian_test.sh SRC
set -uo pipefail
case "${1:-}" in
  -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
esac
src=$(cd "$1" && pwd)
# dpkg looks for ldconfig and start-stop-daemon on PATH, which a login
# user's PATH may lack
export PATH=$PATH:/usr/sbin:/sbin
tmp=$(mktemp -d /tmp/dodarir-debian-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail=0
bad() { echo "FAILED: $*"; fail=1; }
for tool in dpkg-buildpackage dh lintian; do
  command -v $tool >/dev/null || { echo "FAILED: $tool is not installed (scripts/deps test)"; exit 1; }
done

bash "$src/tests/dist/build_debs.sh" "$src" "$tmp/out" || exit 1
arch=$(dpkg --print-architecture)
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
deb() { echo "$tmp/out/${1}_${version}_$arch.deb"; }
field() { dpkg-deb --field "$(deb "$1")" "$2"; }
for p in dodarir libraslog1 libraslog-dev; do
  [ -f "$(deb $p)" ] || { bad "no package $p"; continue; }
  [ "$(field $p Architecture)" = "$arch" ] || bad "$p: Architecture $(field $p Architecture)"
done
[ $fail -eq 0 ] || exit 1
# Depends computed by dpkg-shlibdeps: the library by its shlibs, the C and C++
# runtimes; the -dev package pins its library and the catalog tool's package.
[[ $(field dodarir Depends) == *"libraslog1 (>= "* && $(field dodarir Depends) == *libc6* ]] ||
  bad "dodarir Depends: $(field dodarir Depends)"
[[ $(field libraslog1 Depends) == *libc6* ]] || bad "libraslog1 Depends: $(field libraslog1 Depends)"
[[ $(field libraslog-dev Depends) == *"libraslog1 (= $version)"* ]] ||
  bad "libraslog-dev Depends: $(field libraslog-dev Depends)"
# Each file in the package it belongs to.
has() { dpkg-deb -c "$(deb "$1")" | awk '{print $6}' | grep -qE "^\./$2\$" || bad "$1 lacks $2"; }
for f in usr/sbin/dodarir usr/bin/dodarir-ctl usr/bin/dodarir-log usr/bin/dodarir-catalog \
         lib/systemd/system/dodarir.service usr/share/dodarir/catalog/logd.catalog \
         usr/share/dodarir/raslog.conf etc/corvane/rastrigger.conf etc/logrotate.d/dodarir \
         usr/share/man/man8/dodarir.8.gz usr/share/man/man7/raslog-logd.7.gz \
         usr/share/doc/dodarir/README.md usr/share/doc/dodarir/performance-cpu.png \
         usr/share/doc/dodarir/copyright; do
  has dodarir "$f"
done
has libraslog1 "usr/lib/[^/]+/libraslog.so.1"
has libraslog1 usr/share/doc/libraslog1/copyright
for f in "usr/lib/[^/]+/libraslog.so" "usr/lib/[^/]+/libraslog.a" usr/include/dodarir/raslog.h \
         "usr/lib/[^/]+/pkgconfig/raslog.pc" "usr/lib/[^/]+/cmake/raslog/raslog-config.cmake" \
         usr/share/man/man3/raslog.3.gz; do
  has libraslog-dev "$f"
done
dpkg-deb -c "$(deb dodarir)" | grep -q 'etc/raslog.conf$' && bad "dodarir ships /etc/raslog.conf (the postinst makes it)"
dpkg-deb --ctrl-tarfile "$(deb dodarir)" | tar -xOf - ./conffiles | grep -qx /etc/corvane/rastrigger.conf ||
  bad "the trigger file is no conffile"
# the installed README is the one for the installed system
dpkg-deb --fsys-tarfile "$(deb dodarir)" | tar -xOf - ./usr/share/doc/dodarir/README.md | grep -q run-local &&
  bad "the installed README speaks of the checkout (run-local)"

# The three unpacked into a scratch root, the programs run from there.
root=$tmp/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
force=(--force-depends)
[ "$(id -u)" -eq 0 ] || force+=(--force-not-root)
dpkg --root="$root" --log=/dev/null "${force[@]}" --unpack "$(deb libraslog1)" "$(deb dodarir)" \
  "$(deb libraslog-dev)" >"$tmp/log" 2>&1 || { cat "$tmp/log"; bad "dpkg --unpack into the scratch root"; }
grep -qx 'ExecStart=/usr/sbin/dodarir -l 1' "$root/lib/systemd/system/dodarir.service" || bad "the unit's ExecStart"
for f in usr/sbin/dodarir usr/bin/dodarir-ctl usr/bin/dodarir-log; do
  ! grep -qa DODARIR_FAIL "$root/$f" || bad "the package's $f has the fault switch (DODARIR_FAIL)"
done
export LD_LIBRARY_PATH=$(dirname "$(find "$root/usr/lib" -name libraslog.so.1 | head -n 1)")
upstream=${version%%[-+~]*}
for p in usr/bin/dodarir-ctl usr/bin/dodarir-log usr/bin/dodarir-catalog usr/sbin/dodarir; do
  out=$("$root/$p" --version 2>&1) || bad "$p --version: $out"
  [[ $out == "$(basename "$p") $upstream"* ]] || bad "$p --version printed: $out"
done

# lintian: no error, no warning; the informational tags left are listed in
# the README's packaging section.
lintian --fail-on error,warning "$tmp"/out/*.changes >"$tmp/lintian" 2>&1 ||
  { cat "$tmp/lintian"; bad "lintian found errors or warnings"; }
grep -v "root privileges" "$tmp/lintian"
[ $fail -eq 0 ] && echo "debian: dodarir, libraslog1, libraslog-dev $version build, unpack and pass lintian"
exit $fail
