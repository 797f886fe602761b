#!/usr/bin/env bash
# The example programs from outside the tree, as another team builds them:
# the build installed under a temporary prefix (cmake --install --prefix);
# the installed copies of examples/fan-controller (C++) and
# examples/port-monitor (C99) built against that prefix alone, each with
# CMake's find_package(raslog) (the shared library) and with pkg-config
# (fan-controller shared, port-monitor the static library), their catalogs
# installed beside the daemon's; the installed daemon started on a
# temporary root with the prefix's catalogs; every example run against it.
# Their messages must appear on the daemon's console, in the flash log
# (dodarir-log cflog), in syslog where this machine gives the daemon a
# private /dev/log (a mount namespace, as the syslog tests take one), and
# FAN-3 must fire its trigger. A cross build (ppc32) builds the examples
# with its toolchain and runs them, the daemon and the tools under its
# emulator.
# With PREFIX, the build is installed there already (/usr, by root, in
# scripts/fresh-root): nothing goes into PREFIX, the examples find the
# library, the catalog tool and pkg-config's file by the default search
# paths alone, install into a prefix of their own, and the daemon of PREFIX
# loads PREFIX's catalogs and theirs.
# Usage: examples_test.sh BUILD_DIR SOURCE_DIR [PREFIX]
set -uo pipefail
case "${1:-}" in
  -h|--help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
esac
b=$(cd "$1" && pwd) src=$(cd "$2" && pwd) installed=${3:-}
tmp=$(mktemp -d /tmp/dodarir-examples-XXXXXX)
daemon=""
cleanup() {
  [ -n "$daemon" ] && kill -9 "$daemon" 2>/dev/null
  [ -n "${DODARIR_KEEP_TMP:-}" ] && echo "kept $tmp" || rm -rf "$tmp"
}
trap cleanup EXIT
fail=0
bad() { echo "FAILED: $*"; fail=1; }
step() { echo "=== examples: $*"; }

cache() { sed -n "s/^$1:[A-Z]*=//p" "$b/CMakeCache.txt"; }
cc=$(cache CMAKE_C_COMPILER) cxx=$(cache CMAKE_CXX_COMPILER)
toolchain=$(cache CMAKE_TOOLCHAIN_FILE)
emu=${DODARIR_TEST_EMULATOR:-}
run=()
[ -n "$emu" ] && read -r -a run <<<"$emu"
cross=()
[ -n "$toolchain" ] && cross=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")

# p: where the library, the daemon and the tools are; exp: where the
# examples install (their programs, catalogs and pages)
find_pkg=()
if [ -n "$installed" ]; then
  p=$installed exp=$tmp/examples-prefix
  step "the build as installed in $p, found by the default search paths"
  pkg-config --exists raslog || { echo "FAILED: pkg-config does not find raslog"; exit 1; }
else
  step "cmake --install $b --prefix $tmp/prefix"
  p=$tmp/prefix exp=$p
  cmake --install "$b" --prefix "$p" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; echo "FAILED: install"; exit 1; }
  lib=$(find "$p" -name libraslog.so.1 -printf '%h\n' | head -n 1)
  [ -n "$lib" ] || { echo "FAILED: no libraslog.so.1 under $p"; exit 1; }
  export LD_LIBRARY_PATH=$lib
  export PKG_CONFIG_PATH=$lib/pkgconfig
  find_pkg=(-Draslog_DIR="$lib/cmake/raslog")
fi
examples=$p/share/doc/dodarir/examples

# ---- building, from the installed copies --------------------------------------
for ex in fan-controller port-monitor; do
  [ -f "$examples/$ex/CMakeLists.txt" ] || { bad "not installed: share/doc/dodarir/examples/$ex"; continue; }
  cp -r "$examples/$ex" "$tmp/$ex"
  step "$ex: find_package(raslog), CMake"
  if cmake -S "$tmp/$ex" -B "$tmp/$ex/build" "${cross[@]}" -DCMAKE_C_COMPILER="$cc" \
       -DCMAKE_CXX_COMPILER="$cxx" "${find_pkg[@]}" >"$tmp/$ex.log" 2>&1 &&
     cmake --build "$tmp/$ex/build" >>"$tmp/$ex.log" 2>&1 &&
     cmake --install "$tmp/$ex/build" --prefix "$exp" >>"$tmp/$ex.log" 2>&1; then
    :
  else
    cat "$tmp/$ex.log"; bad "$ex: the CMake build"
  fi
  step "$ex: pkg-config, make"
  mkdir -p "$tmp/$ex/make"
  make -C "$tmp/$ex/make" -f "$tmp/$ex/Makefile" CC="$cc" CXX="$cxx" RUN="$emu" \
       >"$tmp/$ex.make.log" 2>&1 || { cat "$tmp/$ex.make.log"; bad "$ex: the pkg-config build"; }
done
programs=("$exp/bin/fanctl" "$tmp/fan-controller/make/fanctl" "$exp/bin/portmon"
          "$tmp/port-monitor/make/portmon-static")
for f in "${programs[@]}" "$exp/share/dodarir/catalog/fan.catalog" "$exp/share/dodarir/catalog/port.catalog" \
         "$exp/share/man/man7/raslog-fan.7"; do
  [ -e "$f" ] || bad "not made: ${f#"$tmp/"}"
done
[ $fail -eq 0 ] || exit 1
# the directory the daemon loads: the prefix's catalogs with the examples'
catalogs=$p/share/dodarir/catalog
if [ -n "$installed" ]; then
  catalogs=$tmp/catalog
  mkdir -p "$catalogs"
  cp "$p"/share/dodarir/catalog/*.catalog "$exp"/share/dodarir/catalog/*.catalog "$catalogs"/
fi
if readelf -d "$tmp/port-monitor/make/portmon-static" | grep -q 'NEEDED.*libraslog'; then
  bad "portmon-static loads libraslog.so: not the static library"
fi

# ---- running, against the installed daemon ------------------------------------
# The stage runs in a private mount namespace with a /dev of its own, where a
# receiver holds /dev/log, when this machine allows it (root, or a user
# namespace); else without syslog.
cat >"$tmp/run-stage" <<'EOF'
set -uo pipefail
syslog=$1
root=$T/root
mkdir -p "$root/etc/corvane" "$root/config"
# console, syslog (when there is one) and flash log take every message
printf '0 0 0 0\n1 4 0 -1\n2 %s\n3 0 0 0\n4 4 0 -1\n0\n\n\n' "$([ "$syslog" = 1 ] && echo "4 0 -1" || echo "0 0 0")" \
  >"$root/etc/raslog.conf"
printf 'FAN-3 -1 [echo tray %%1 stalled: %%2 >> %s/trigger.out]\n' "$T" >"$root/etc/corvane/rastrigger.conf"
if [ "$syslog" = 1 ]; then
  mkdir "$T/olddev"
  mount --rbind /dev "$T/olddev"
  mount -t tmpfs -o mode=755 tmpfs /dev
  for n in null zero full random urandom tty; do
    touch "/dev/$n"; mount --bind "$T/olddev/$n" "/dev/$n"
  done
  mkdir /dev/shm && mount --rbind "$T/olddev/shm" /dev/shm
  umount -l "$T/olddev"
  # on SIGTERM the receiver takes what /dev/log still holds, then ends
  setpriv --pdeathsig KILL python3 -c '
import signal, socket, sys
ending = []
signal.signal(signal.SIGTERM, lambda *_: ending.append(1))
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("/dev/log")
s.settimeout(0.2)
open(sys.argv[1] + ".ready", "w").close()
with open(sys.argv[1], "ab", buffering=0) as out:
    while True:
        try:
            out.write(s.recv(65536).rstrip(b"\0\n") + b"\n")
        except (socket.timeout, BlockingIOError):
            if ending:
                break
        if ending:
            s.setblocking(False)
' "$T/syslog.out" &
  receiver=$!
  trap 'kill -TERM $receiver 2>/dev/null; wait $receiver' EXIT
  for _ in $(seq 1 100); do [ -e "$T/syslog.out.ready" ] && break; sleep 0.1; done
fi
# the daemon, and below this stage itself, end with their parent however it
# ends (setpriv --pdeathsig)
setpriv --pdeathsig KILL env DODARIR_ROOT="$root" DODARIR_CATALOG_DIR="$CATALOGS" $EMU \
  "$P/sbin/dodarir" -l 1 >"$T/console.out" 2>"$T/daemon.err" &
echo $! >"$T/daemon.pid"
for _ in $(seq 1 300); do grep -q "Dodarir running" "$T/console.out" && break; sleep 0.1; done
grep -q "Dodarir running" "$T/console.out" || { cat "$T/console.out" "$T/daemon.err"; echo "FAILED: the daemon did not start"; exit 1; }
# waits (60 s at most) for the flash log to hold $1 FAN and $2 PORT records
cflog_holds() {
  local until=$((SECONDS + 60))
  while [ $SECONDS -lt $until ]; do
    env DODARIR_ROOT="$root" $EMU "$P/bin/dodarir-log" cflog >"$T/cflog.out" 2>&1
    [ "$(grep -c '\[FAN-[1-5]\]' "$T/cflog.out")" -ge "$1" ] && [ "$(grep -c '\[PORT-[12]\]' "$T/cflog.out")" -ge "$2" ] && return 0
    sleep 0.1
  done
  return 1
}
# Each program runs once the daemon has taken the records of the one before:
# the library waits only a few ms for room in the daemon's socket, whose
# queue a program's records fit alone (fan controllers send five records,
# port monitors two).
st=0 fan=0 port=0
for prog in $PROGRAMS; do
  env DODARIR_ROOT="$root" $EMU "$prog" >"$T/prog.out" 2>&1 || { cat "$T/prog.out"; echo "FAILED: $prog"; st=1; }
  case $prog in *fanctl) fan=$((fan + 5)) ;; *) port=$((port + 2)) ;; esac
  cflog_holds $fan $port || { echo "FAILED: the flash log holds fewer than $fan FAN and $port PORT records after $prog"; st=1; }
done
until=$((SECONDS + 60))
while [ $SECONDS -lt $until ]; do [ "$(wc -l <"$T/trigger.out" 2>/dev/null || echo 0)" -ge 2 ] && break; sleep 0.1; done
kill -TERM "$(cat "$T/daemon.pid")"
wait "$(cat "$T/daemon.pid")"
exit $st
EOF

syslog=0 how="without syslog"
export T=$tmp P=$p CATALOGS=$catalogs EMU=$emu PROGRAMS="${programs[*]}"
stage=(setpriv --pdeathsig KILL bash "$tmp/run-stage")
if [ "$(id -u)" -eq 0 ]; then
  ns=(unshare --mount --propagation private)
else
  # mount(8) wants uid 0: root of a user namespace of its own
  ns=(unshare --user --map-root-user --mount --propagation private)
fi
if "${ns[@]}" true 2>/dev/null && command -v python3 >/dev/null; then
  syslog=1 how="with a private /dev/log"
  stage=("${ns[@]}" setpriv --pdeathsig KILL bash "$tmp/run-stage")
else
  echo "SKIPPED: syslog (no mount namespace here: ${ns[*]} fails)"
fi
step "the daemon and the examples, $how"
"${stage[@]}" "$syslog" || bad "the run stage"

# ---- what the operator sees ------------------------------------------------------
want=("[FAN-1]|INFO, Fan controller started with 4 fan trays"
      "[FAN-2]|WARNING, Fan tray 2 turns at 900 RPM, below its minimum of 1200"
      "[FAN-3]|ERROR, Fan tray 4 stalled: bearing seized"
      "[FAN-4]|WARNING, Inlet air at 41.5 C on sensor inlet-left"
      "[FAN-5]|CRITICAL, Fan tray 1 removed with 90 s of cooling margin left (code 7)"
      "[PORT-1]|INFO, Port 7 up at 10000 Mb/s"
      "[PORT-2]|WARNING, Port 7 (uplink-7) went down and up 12 times in 30 s")
for w in "${want[@]}"; do
  id=${w%%|*} text=${w#*|}
  for place in console cflog; do
    n=$(grep -F "$id" "$tmp/$place.out" 2>/dev/null | grep -cF ", $text")
    [ "$n" -eq 2 ] || bad "$place: $n lines of $id \"$text\", not 2"
  done
  if [ $syslog -eq 1 ]; then
    n=$(grep -cF "$text" "$tmp/syslog.out" 2>/dev/null)
    [ "$n" -eq 2 ] || bad "syslog: $n records of \"$text\", not 2"
  fi
done
[ "$(grep -c "^tray 4 stalled: bearing seized$" "$tmp/trigger.out" 2>/dev/null)" -eq 2 ] ||
  bad "the FAN-3 trigger: $(cat "$tmp/trigger.out" 2>/dev/null)"
if [ $fail -ne 0 ]; then
  for f in console.out cflog.out syslog.out daemon.err trigger.out; do
    [ -e "$tmp/$f" ] && { echo "--- $f"; cat "$tmp/$f"; }
  done
fi
[ $fail -eq 0 ] && echo "examples: built against the library installed in ${installed:-a temporary prefix} (CMake and pkg-config, shared and static), their messages on the console, in the flash log$([ $syslog -eq 1 ] && echo ", in syslog") and through a trigger"
exit $fail
