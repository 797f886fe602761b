#!/usr/bin/env bash
# The install rules, end to end: `cmake --install` into a temporary DESTDIR
# (prefix /usr) gives the tree an operator's package would, with nothing in
# /etc; an install under another prefix puts everything, the unit's command
# line included, under that prefix, and systemd-analyze verifies that unit
# (its ExecStart exists there, its man pages are found there); the installed
# programs have no fault switch, and run and answer --help and --version with
# the build's version.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR VERSION
set -uo pipefail
case "${1:-}" in
  -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
esac
b=$1 src=$2 version=$3
tmp=$(mktemp -d /tmp/dodarir-install-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail=0
bad() { echo "FAILED: $*"; fail=1; }

d=$tmp/dest
DESTDIR=$d cmake --install "$b" --prefix /usr >"$tmp/log" 2>&1 || { cat "$tmp/log"; bad "install into DESTDIR"; }
for f in usr/sbin/dodarir usr/bin/dodarir-ctl usr/bin/dodarir-log usr/bin/dodarir-catalog \
         usr/share/dodarir/catalog/logd.catalog usr/share/dodarir/catalog/logq.catalog \
         usr/share/dodarir/catalog/demo.catalog usr/share/man/man7/raslog-logd.7.gz \
         usr/share/man/man1/dodarir-catalog.1.gz usr/share/man/man5/dodarir-catalog.5.gz \
         usr/share/doc/dodarir/messages/logd.md \
         usr/share/man/man8/dodarir.8.gz usr/share/man/man8/dodarir-ctl.8.gz \
         usr/share/man/man1/dodarir-log.1.gz usr/share/man/man5/raslog.conf.5.gz \
         usr/share/man/man5/rastrigger.conf.5.gz lib/systemd/system/dodarir.service \
         usr/share/bash-completion/completions/dodarir-ctl \
         usr/share/bash-completion/completions/dodarir-log \
         usr/share/bash-completion/completions/dodarir-catalog \
         usr/share/doc/dodarir/README.md usr/share/doc/dodarir/copyright \
         usr/share/doc/dodarir/examples/raslog.conf \
         usr/share/doc/dodarir/examples/rastrigger.conf \
         usr/share/doc/dodarir/examples/rsyslog-dodarir.conf \
         usr/share/doc/dodarir/fleet.md usr/share/dodarir/fleet/schema.sql \
         usr/share/dodarir/fleet/rsyslog-fleet-switch.conf \
         usr/share/dodarir/fleet/rsyslog-fleet-collector.conf; do
  [ -f "$d/$f" ] || bad "not installed: $f"
done
for f in usr/sbin/dodarir usr/bin/dodarir-ctl usr/bin/dodarir-log usr/bin/dodarir-catalog \
         usr/share/dodarir/fleet/fleet-certs; do
  [ -x "$d/$f" ] || bad "not executable: $f"
done
# every picture an installed page shows is installed beside it; the
# installed README is the installed system's, not the checkout's
for page in "$d"/usr/share/doc/dodarir/*.md; do
  for img in $(grep -o '](\([^)]*\.png\))' "$page" | sed 's/^](//; s/)$//'); do
    [ -f "$(dirname "$page")/$img" ] || bad "$(basename "$page") shows $img, which is not installed"
  done
done
! grep -q 'scripts/run-local' "$d/usr/share/doc/dodarir/README.md" || bad "the installed README speaks of the checkout"
# the default settings file, as the daemon's own reader sees it: no error,
# no warning
out=$("$b/dodarir-ctl" check-settings "$d/usr/share/dodarir/raslog.conf" 2>&1)
[[ $out == *": 0 errors, 0 warnings" ]] || bad "the default settings file: $out"
# the RAS log library: the shared one under its soname with the links, the
# static one, the headers, the pkg-config file and the CMake package, and
# raslog(3) under each call's name
lib=$(find "$d/usr" -name libraslog.so.1 -printf '%h\n' | head -n 1)
[ -n "$lib" ] || bad "not installed: libraslog.so.1"
[ -n "$lib" ] && for f in libraslog.so libraslog.so.1 libraslog.a pkgconfig/raslog.pc \
                         cmake/raslog/raslog-config.cmake cmake/raslog/raslog-config-version.cmake \
                         cmake/raslog/raslog-targets.cmake; do
  [ -e "$lib/$f" ] || bad "not installed: ${lib#"$d"}/$f"
done
[ -n "$lib" ] && [ "$(readlink "$lib/libraslog.so.1")" = "$(basename "$(readlink -f "$lib/libraslog.so.1")")" ] ||
  bad "libraslog.so.1 is not a link to the library beside it"
for f in usr/include/dodarir/raslog.h usr/include/dodarir/raslog_msg.h \
         usr/share/man/man3/raslog.3.gz usr/share/man/man3/raslog_send_def.3.gz \
         usr/share/man/man3/raslog_strerror.3.gz; do
  [ -e "$d/$f" ] || bad "not installed: $f"
done
grep -qx 'prefix=/usr' "$lib/pkgconfig/raslog.pc" 2>/dev/null || bad "raslog.pc does not name the prefix /usr"
# the tools load the library from where it was installed
export LD_LIBRARY_PATH=$lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
# the installed catalogs are the ones the installed tools load: DODARIR_ROOT
# at the DESTDIR finds them where the daemon looks
out=$(DODARIR_ROOT=$d timeout 10 ${DODARIR_TEST_EMULATOR:-} "$d/usr/bin/dodarir-catalog" loaded 2>&1) ||
  bad "dodarir-catalog loaded in the installed tree: $out"
[[ $out == *"logd.catalog"*"module LOGD"* ]] || bad "the installed catalogs do not load: $out"
grep -q '^Environment=DODARIR_CATALOG_DIR' "$d/lib/systemd/system/dodarir.service" &&
  bad "the unit of the prefix /usr names a catalog directory"
LC_ALL=C MANWIDTH=80 man -l "$d/usr/share/man/man7/raslog-logd.7.gz" 2>/dev/null | grep -q 'LOGD-3' ||
  bad "raslog-logd(7) does not show LOGD-3"
[ ! -e "$d/etc" ] || bad "the install writes into etc/: $(find "$d/etc" | head -3)"
# the fault switch is the test daemon's alone: neither it nor the variable
# that sets it is installed
for f in usr/sbin/dodarir usr/bin/dodarir-ctl usr/bin/dodarir-log usr/bin/dodarir-catalog \
         usr/share/dodarir/fleet/fleet-certs; do
  ! grep -qa DODARIR_FAIL "$d/$f" || bad "$f has the fault switch (DODARIR_FAIL)"
done
[ -z "$(find "$d" -name 'dodarir-faults*')" ] || bad "the test daemon is installed"
grep -qx 'ExecStart=/usr/sbin/dodarir -l 1' "$d/lib/systemd/system/dodarir.service" ||
  bad "the unit does not start /usr/sbin/dodarir: $(grep ExecStart "$d/lib/systemd/system/dodarir.service")"
# the example settings file is one the daemon reads: eight lines first
[ "$(head -n 8 "$d/usr/share/doc/dodarir/examples/raslog.conf" | wc -l)" -eq 8 ] || bad "example raslog.conf"

# the installed programs: help and version (dodarir-log's and dodarir-ctl's
# options first, then the daemon's, which must not start); a cross build's
# through the emulator that the test harness uses, when it names one
emu=${DODARIR_TEST_EMULATOR:-}
want="^[a-z-]+ ${version//./\\.}"
[ -e "$src/.git" ] && want+=" \\(git [^)]+\\)"
for p in usr/bin/dodarir-ctl usr/bin/dodarir-log usr/bin/dodarir-catalog usr/sbin/dodarir; do
  name=$(basename "$p")
  for opt in -V --version; do
    out=$(timeout 10 $emu "$d/$p" $opt 2>&1); rc=$?
    [ $rc -eq 0 ] || bad "$name $opt: status $rc"
    [[ $out =~ ${want}$ && $out == "$name "* ]] || bad "$name $opt printed: $out"
  done
  for opt in -h --help; do
    out=$(DODARIR_ROOT=$tmp/root timeout 10 $emu "$d/$p" $opt 2>&1); rc=$?
    [ $rc -eq 0 ] || bad "$name $opt: status $rc"
    [[ $out == usage:*"$name"* ]] || bad "$name $opt printed: $out"
  done
done
[ ! -e "$tmp/root/run" ] || bad "--help started something: $(find "$tmp/root" | head -5)"

# another prefix: everything under it, the unit too, and systemd verifies it
p=$tmp/prefix
cmake --install "$b" --prefix "$p" >"$tmp/log" 2>&1 || { cat "$tmp/log"; bad "install under a prefix"; }
unit=$p/lib/systemd/system/dodarir.service
[ -x "$p/sbin/dodarir" ] && [ -x "$p/bin/dodarir-ctl" ] || bad "programs not under the prefix"
grep -qx "ExecStart=$p/sbin/dodarir -l 1" "$unit" || bad "the unit does not start $p/sbin/dodarir"
[ -f "$p/share/dodarir/catalog/logd.catalog" ] || bad "no catalogs under the prefix"
grep -qx "Environment=DODARIR_CATALOG_DIR=$p/share/dodarir/catalog" "$unit" ||
  bad "the unit does not name the prefix's catalog directory: $(grep Environment "$unit")"
if command -v systemd-analyze >/dev/null; then
  MANPATH=$p/share/man systemd-analyze verify "$unit" >"$tmp/verify" 2>&1 ||
    bad "systemd-analyze verify: $(cat "$tmp/verify")"
  [ ! -s "$tmp/verify" ] || bad "systemd-analyze verify says: $(cat "$tmp/verify")"
else
  bad "systemd-analyze is not installed (package systemd)"
fi
[ $fail -eq 0 ] && echo "install: DESTDIR tree, programs, prefix install and unit verified"
exit $fail
