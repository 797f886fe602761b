#!/usr/bin/env bash
# The cross build's Debian package, end to end: cpack -G DEB from the build's install rules,
# the package's control fields, `dpkg -i` into a scratch root (with the
# packages it depends on marked installed there from this machine's own
# records, so a dependency that Debian 12 cannot meet fails), the installed
# programs, which have no fault switch, run from that root, and lintian finds
# no error.
# Usage: package_test.sh BUILD_DIR [ARCH]
#   ARCH: the architecture the package must have (default: this machine's);
#   for another one the programs run under qemu-<arch> when it is installed.
set -uo pipefail
case "${1:-}" in
  -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
esac
b=$(cd "$1" && pwd)
# dpkg runs ldconfig and start-stop-daemon from /usr/sbin and /sbin, which a
# login user's PATH lacks
export PATH=$PATH:/usr/sbin:/sbin
arch=${2:-$(dpkg --print-architecture)}
tmp=$(mktemp -d /tmp/dodarir-package-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail=0
bad() { echo "FAILED: $*"; fail=1; }

(cd "$b" && cpack -G DEB -B "$tmp/out") >"$tmp/log" 2>&1 || { cat "$tmp/log"; echo "FAILED: cpack"; exit 1; }
deb=$(ls "$tmp"/out/*.deb)
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = dodarir ] || bad "Package: $(field Package)"
[ "$(field Architecture)" = "$arch" ] || bad "Architecture: $(field Architecture), not $arch"
[[ $(field Depends) == *libc6* ]] || bad "Depends: $(field Depends)"

# the scratch root's dpkg database holds what the package depends on
root=$tmp/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
force=()
if [ "$arch" = "$(dpkg --print-architecture)" ]; then
  for dep in $(field Depends | tr ',' '\n' | sed 's/^ *//; s/[ (].*//'); do
    dpkg-query -s "$dep" >>"$root/var/lib/dpkg/status" 2>/dev/null && echo >>"$root/var/lib/dpkg/status"
    touch "$root/var/lib/dpkg/info/$dep.list" "$root/var/lib/dpkg/info/$dep:$arch.list"
  done
else
  force=(--force-architecture --force-depends) # this machine's records are of its own architecture
fi
[ "$(id -u)" -eq 0 ] || force+=(--force-not-root)
# The scratch root has no shell to run maintainer scripts in: the package's,
# which do nothing (see cmake/cpack-deb/), run from this machine's with DPKG_ROOT
# naming the root.
force+=(--force-script-chrootless)
dpkg --root="$root" --log=/dev/null "${force[@]}" -i "$deb" >"$tmp/log" 2>&1 ||
  { cat "$tmp/log"; bad "dpkg -i into the scratch root"; }
for f in usr/sbin/dodarir usr/bin/dodarir-ctl usr/bin/dodarir-log usr/bin/dodarir-catalog \
         lib/systemd/system/dodarir.service usr/share/dodarir/catalog/logd.catalog \
         usr/share/man/man7/raslog-logd.7.gz \
         usr/share/man/man8/dodarir.8.gz usr/share/doc/dodarir/copyright usr/share/doc/dodarir/changelog.gz; do
  [ -e "$root/$f" ] || bad "not installed by the package: $f"
done
grep -qx 'ExecStart=/usr/sbin/dodarir -l 1' "$root/lib/systemd/system/dodarir.service" || bad "the unit's ExecStart"
for f in usr/sbin/dodarir usr/bin/dodarir-ctl usr/bin/dodarir-log; do
  ! grep -qa DODARIR_FAIL "$root/$f" || bad "the package's $f has the fault switch (DODARIR_FAIL)"
done

run=()
export QEMU_LD_PREFIX=${QEMU_LD_PREFIX:-/usr/$(dpkg-architecture -a "$arch" -q DEB_HOST_GNU_TYPE 2>/dev/null)}
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  emu=qemu-$arch
  [ "$arch" = powerpc ] && emu=qemu-ppc
  if command -v "$emu" >/dev/null; then
    run=("$emu")
  else
    run=(skip)
    echo "SKIPPED: running the $arch programs ($emu is not installed)"
  fi
fi
# the programs load the package's own libraslog
libdir=$(find "$root/usr/lib" -name libraslog.so.1 -printf '%h\n' | head -n 1)
[ -n "$libdir" ] || bad "not installed by the package: libraslog.so.1"
export LD_LIBRARY_PATH=$libdir
if [ "${run[0]:-}" != skip ]; then
  for p in usr/bin/dodarir-ctl usr/bin/dodarir-log usr/bin/dodarir-catalog usr/sbin/dodarir; do
    out=$("${run[@]}" "$root/$p" --version 2>&1) || bad "$p --version: $out"
    [[ $out == "$(basename "$p") $(field Version)"* ]] || bad "$p --version printed: $out"
  done
fi

if command -v lintian >/dev/null; then
  # its own temporary files (which it leaves behind) go with ours
  TMPDIR=$tmp lintian --fail-on error "$deb" >"$tmp/lintian" 2>&1 || { cat "$tmp/lintian"; bad "lintian found errors"; }
  grep '^[EW]: ' "$tmp/lintian"
else
  bad "lintian is not installed"
fi
[ $fail -eq 0 ] && echo "package: $(basename "$deb") installs into a scratch root and passes lintian"
exit $fail
