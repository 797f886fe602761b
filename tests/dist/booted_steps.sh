#!/bin/bash
# The steps of scripts/booted-root, run inside the booted root as the unit
# booted-steps.service (as root, systemd as PID 1): the packages of
# /debs/1 installed, a message of each severity found where the default
# settings send it, a reload, an upgrade to the packages of /debs/2, a second
# daemon against the running one, remove and purge. Writes PASS or the
# failures to /booted-result and powers the root off.
# Every wait is for its event, bounded; the one fixed wait is the check that
# systemd does not start the refused unit again (three times RestartSec).
set -u
exec >/booted-steps.log 2>&1
fails=()
bad() { echo "FAILED: $*"; fails+=("$*"); }
step() { echo "=== booted: $*"; }
# until CMD succeeds, at most N tenths of a second
until_ok() {
  local n=$1
  shift
  for _ in $(seq 1 "$n"); do "$@" && return 0; sleep 0.1; done
  "$@"
}
finish() {
  if [ ${#fails[@]} -eq 0 ]; then echo PASS >/booted-result; else printf '%s\n' "${fails[@]}" >/booted-result; fi
  sync
  systemctl poweroff --no-block
  exit 0
}
trap finish EXIT

# The demonstration messages, one per severity, each with a word of its own
# to find it by.
send_each_severity() {
  local tag=$1
  dodarir-log --oid 0x00010000 DEMO-1 || bad "dodarir-log DEMO-1" # critical, for the chassis's SEEPROM
  dodarir-log DEMO-2 7 || bad "dodarir-log DEMO-2"       # error
  dodarir-log DEMO-3 3 || bad "dodarir-log DEMO-3"     # warning
  dodarir-log DEMO-4 "info-$tag" || bad "dodarir-log DEMO-4"
}
# The unit's journal has the console's lines (its standard output) and the
# syslog records (journald reads /dev/log); a record that both take may come
# by either. console_lines: the standard output alone.
console_lines() { journalctl -q -u dodarir _TRANSPORT=stdout -o cat --no-pager; }
in_journal() { journalctl -q -u dodarir -o cat --no-pager | grep -q -- "$1"; }
in_local5() { grep -q -- "$1" /var/log/local5.log 2>/dev/null; }
in_cflog() { dodarir-log cflog | grep -q -- "$1"; }

# Each message where the defaults send it: critical and error to the console
# (the journal) and syslog, warning to syslog, every one to the flash log.
check_delivery() {
  step "a message of each severity where the defaults send it"
  send_each_severity first
  until_ok 100 in_cflog "Demo information: info-first" || bad "DEMO-4 (info) not in the flash log"
  for t in "Demo critical event" "Demo error on port 7" "Demo warning, code 3"; do
    in_cflog "$t" || bad "\"$t\" not in the flash log"
  done
  for t in "Demo critical event" "Demo error on port 7" "Demo warning, code 3"; do
    until_ok 100 in_local5 "$t" || bad "\"$t\" not at LOCAL5 in syslog"
  done
  until_ok 100 in_journal "Demo error on port 7" || bad "the error not in the unit's journal"
  in_journal "Demo critical event" || bad "the critical message not in the unit's journal"
  # the flash log has the last one, and syslog is handed each record before
  # the flash log: so by now the info record would have reached both
  ! in_local5 "info-first" || bad "the info message reached syslog"
  ! console_lines | grep -q "Demo warning, code 3" ||
    bad "the warning reached the console"
  dodarir-log seeprom 0x00010000 | grep -q "Demo critical event" || bad "the critical message not in the SEEPROM log"
}

# check_one_copy: for tests/dist/booted_steps.sh (pkg), inside the booted root, as root, after
# check_delivery. Needs: the package installed and dodarir running with its default settings
# (console error+, syslog warning+ at LOCAL5), rsyslog installed and running. Starts a collector
# rsyslogd on 127.0.0.1:10514, points the shipped fragment at it, sends one message of each
# severity, and checks: journalctl -u dodarir shows each warning-or-worse record once, at its own
# priority (critical 0, error 3, warning 4), the info one not at -p warning; the collector has
# each warning-or-worse record once at facility 21 (local5) with its severity, no info one and no
# line of facility 3 (daemon: console lines and diagnostics that the journal forwards). ~5 s.
check_one_copy() {
    local dir=/var/tmp/dodarir-collector tag="onecopy$$" n=$$ since collector i
    mkdir -p "$dir"
    cat > "$dir/rsyslog.conf" <<CONF
global(workDirectory="$dir")
module(load="imtcp")
input(type="imtcp" address="127.0.0.1" port="10514")
template(name="fields" type="string" string="%syslogfacility% %syslogseverity% %programname% %msg%\n")
*.* action(type="omfile" file="$dir/collected.log" template="fields")
CONF
    rsyslogd -n -f "$dir/rsyslog.conf" -i "$dir/pid" & collector=$!
    sed -e 's/target="collector.example.net" port="514"/target="127.0.0.1" port="10514"/' \
        /usr/share/doc/dodarir/examples/rsyslog-dodarir.conf > /etc/rsyslog.d/dodarir.conf
    systemctl restart rsyslog
    since=$(date '+%Y-%m-%d %H:%M:%S')
    sleep 1   # journalctl --since has one-second steps
    dodarir-log DEMO-11 1.5 "$tag"            # critical: "... on onecopyN"
    dodarir-log DEMO-2 "$n"                   # error: "Demo error on port N"
    dodarir-log DEMO-3 "$n"                   # warning: "Demo warning, code N"
    dodarir-log DEMO-4 "$tag info"            # info: flash log only by default
    dodarir-log DEMO-4 "$tag last"            # info; then a warning as the last
    dodarir-log DEMO-3 "$((n + 1))"
    for i in $(seq 100); do
        grep -q "code $((n + 1))\$" "$dir/collected.log" 2>/dev/null && break
        sleep 0.1
    done
    journalctl --sync 2>/dev/null || true
    local fail=0 text prio sev got
    for row in "on $tag|0" "Demo error on port $n|3" "Demo warning, code $n|4"; do
        text=${row%|*} prio=${row#*|}
        got=$(journalctl -u dodarir --since "$since" -p "$prio..$prio" -o cat | grep -c -- "$text")
        [ "$got" = 1 ] || { echo "journal: '$text' at priority $prio $got times, not once"; fail=1; }
        got=$(journalctl -u dodarir --since "$since" -p warning -o cat | grep -c -- "$text")
        [ "$got" = 1 ] || { echo "journal -p warning: '$text' $got times, not once"; fail=1; }
        got=$(grep -c -- "^21 $prio dodarir .*$text" "$dir/collected.log")
        [ "$got" = 1 ] || { echo "collector: '$text' at local5.$prio $got times, not once"; fail=1; }
    done
    got=$(journalctl -u dodarir --since "$since" -p warning -o cat | grep -c -- "$tag info")
    [ "$got" = 0 ] || { echo "journal -p warning shows the info record"; fail=1; }
    got=$(grep -c -- "$tag info" "$dir/collected.log")
    [ "$got" = 0 ] || { echo "collector has the info record"; fail=1; }
    got=$(grep -c '^3 [0-7] dodarir ' "$dir/collected.log")
    [ "$got" = 0 ] || { echo "collector has $got console or diagnostic lines (facility daemon)"; fail=1; }
    kill "$collector"; wait "$collector" 2>/dev/null
    rm -f /etc/rsyslog.d/dodarir.conf; systemctl restart rsyslog
    [ "$fail" = 0 ] || { cat "$dir/collected.log"; journalctl -u dodarir --since "$since" -o short-monotonic; return 1; }
    echo "one copy: journal and collector each hold every record once at its priority"
}

main_pid() { systemctl show -p MainPID --value dodarir; }
active() { [ "$(systemctl is-active dodarir)" = active ]; }

# (the boot waits for this unit: no waiting for the boot's end here)
# syslog records of LOCAL5 in a file of their own, to check the facility
echo 'local5.* /var/log/local5.log' >/etc/rsyslog.d/00-local5.conf
systemctl restart rsyslog || bad "rsyslog restart"

step "install"
dpkg -i /debs/1/libraslog1_*.deb /debs/1/dodarir_*.deb /debs/1/libraslog-dev_*.deb || bad "dpkg -i"
[ "$(systemctl is-enabled dodarir)" = enabled ] || bad "the unit is not enabled after install"
active || bad "the unit is not active after install"
cmp -s /etc/raslog.conf /usr/share/dodarir/raslog.conf || bad "/etc/raslog.conf is not the defaults"
[ -f /etc/corvane/rastrigger.conf ] || bad "no /etc/corvane/rastrigger.conf"
check_delivery
# one copy of each record, in the journal and at a collector
check_one_copy || bad "a record twice or at another priority (journal or collector)"

step "reload: a trigger added, systemctl reload"
pid=$(main_pid)
echo 'DEMO-4 -1 [echo "got %1" >> /tmp/trigger.out]' >>/etc/corvane/rastrigger.conf
systemctl reload dodarir || bad "systemctl reload"
# the reload is a signal, so the trigger is in some time after it returns
loaded() { dodarir-log DEMO-4 reloaded && until_ok 20 grep -q "got reloaded" /tmp/trigger.out; }
until_ok 50 loaded || bad "the trigger added before the reload did not run"
[ "$(main_pid)" = "$pid" ] || bad "the reload restarted the daemon"
dodarir-ctl set-filter seeprom critical all all || bad "dodarir-ctl set-filter"
# the daemon's main thread rewrites the file after the request is answered
until_ok 100 grep -qx "3 1 0 -1" /etc/raslog.conf || bad "set-filter did not reach /etc/raslog.conf"
cp /etc/raslog.conf /tmp/raslog.conf.changed
cp /etc/corvane/rastrigger.conf /tmp/rastrigger.conf.changed

step "upgrade"
pid=$(main_pid)
dpkg -i /debs/2/libraslog1_*.deb /debs/2/dodarir_*.deb /debs/2/libraslog-dev_*.deb || bad "dpkg -i (upgrade)"
want=$(dpkg-deb -f /debs/2/dodarir_*.deb Version)
[ "$(dpkg-query -W -f='${Version}' dodarir)" = "$want" ] || bad "not upgraded to $want"
active || bad "the unit is not active after the upgrade"
[ "$(main_pid)" != "$pid" ] || bad "the upgrade did not restart the daemon"
cmp -s /etc/raslog.conf /tmp/raslog.conf.changed || bad "the upgrade changed /etc/raslog.conf"
cmp -s /etc/corvane/rastrigger.conf /tmp/rastrigger.conf.changed || bad "the upgrade changed the trigger file"
dodarir-ctl get-filter seeprom | grep -q "sev=1 " || bad "the setting made before the upgrade is lost"

step "one daemon per root: a daemon by hand, then systemctl start"
systemctl stop dodarir || bad "systemctl stop"
/usr/sbin/dodarir -l 1 >/tmp/hand.out 2>&1 &
hand=$!
until_ok 300 grep -q "Dodarir running" /tmp/hand.out || bad "the daemon started by hand did not run"
systemctl start dodarir && bad "systemctl start succeeded beside the daemon started by hand"
[ "$(systemctl show -p ExecMainStatus --value dodarir)" = 3 ] || bad "the refused start's status is not 3"
sleep 6 # three times RestartSec: systemd must not start it again
[ "$(systemctl show -p NRestarts --value dodarir)" = 0 ] || bad "systemd restarted the refused unit"
active && bad "the refused unit became active"
kill -0 $hand || bad "the daemon started by hand ended"
[ "$(cat /run/dodarir/dodarir.pid 2>/dev/null)" = "$hand" ] || bad "the pid file no longer names the daemon started by hand"
for s in DODARIR_IPC.sock raslog.sock; do [ -S /run/dodarir/$s ] || bad "/run/dodarir/$s is gone"; done
dodarir-ctl status >/dev/null || bad "dodarir-ctl status against the daemon started by hand"
n=0
for c in /proc/[0-9]*/comm; do [ "$(cat "$c" 2>/dev/null)" = dodarir ] && n=$((n + 1)); done
[ $n -eq 1 ] || bad "$n daemons run on the root"
kill -TERM $hand
wait $hand
systemctl reset-failed dodarir
systemctl start dodarir || bad "systemctl start once the daemon started by hand ended"
active || bad "the unit is not active after the second start"

step "remove"
pid=$(main_pid)
dpkg -r libraslog-dev dodarir || bad "dpkg -r"
kill -0 "$pid" 2>/dev/null && bad "the daemon runs on after remove"
[ "$(systemctl is-active dodarir)" != active ] || bad "the unit is active after remove"
[ -f /etc/raslog.conf ] || bad "remove took /etc/raslog.conf"
[ -d /var/log/dodarir ] || bad "remove took /var/log/dodarir"

step "purge"
dpkg -P dodarir libraslog1 || bad "dpkg -P"
for f in /etc/raslog.conf /etc/corvane/rastrigger.conf /var/log/dodarir /var/lib/dodarir /config/haconfig \
         /run/dodarir /etc/systemd/system/multi-user.target.wants/dodarir.service; do
  [ -e "$f" ] && bad "purge left $f"
done
[ ${#fails[@]} -eq 0 ] && echo "booted: all steps passed"
