#!/usr/bin/env python3
"""A fleet of switches and two collectors in network namespaces, end to end.

Each switch is a network, mount and UTS namespace of its own: its own
DODARIR_ROOT, its own /dev (so its own /dev/log), its own dodarir daemon and
rsyslogd, and paced senders (dodarir-log, one per text id) that number every
message. The switches and the two collectors hang on one bridge, which lives
in a namespace of its own too, so no address or interface is added outside
the namespaces this run makes. The collectors write into one PostgreSQL
cluster that the run starts itself (initdb, pg_ctl, as an ordinary user, on a
Unix socket only).

`run` (the test) drives the load and, during it, kills the primary collector
with SIGKILL and starts it again 20 s later, cuts a group of switches off
from both collectors with nftables for 30 s, restarts one switch's rsyslogd
(one that is cut off at the time) and one switch's daemon. Then the oracle,
per switch: every message its senders were told was accepted is in the
database exactly once, after removing retransmitted duplicates by the key
(switch, sender's time stamp to the microsecond, text id, sequence), or the
daemon reported it lost; every argument in the database equals the one sent.

`figures` measures the ingest rate of one collector for several fleet
sizes, the latency from send to database row at half that rate, the disk
queue during a partition and its drain, and the CPU and memory of the
switch-side rsyslogd beside the daemon's, as JSON lines (bench/fleet-figures
makes the page and the plot from them).

Needs root (namespaces, nftables); exits 77 with the reason otherwise.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
PREFIX = "dfl"  # every namespace of a run is dfl-<pid>-...
NET = "10.77"
RELP_PORT = 20514
SWITCH_DOMAIN = "switches.test"
COLLECTOR_DOMAIN = "collectors.test"
PG_BIN = "/usr/lib/postgresql/15/bin"

# The text ids each switch sends, with the arguments of message number n of
# switch s, and a pattern that reads those arguments back from the text.
LOADS = {
    "DEMO-6": (lambda s, n: ["s%d-m%d" % (s, n), str(n), str(n % 60000), "%d.25" % n],
               ["name", "port", "code", "value"]),
    "DEMO-10": (lambda s, n: [str(n)], ["number"]),
    "DEMO-11": (lambda s, n: ["%d.5" % n, "slot %d of s%d" % (n, s)], ["reading", "where"]),
    "DEMO-7": (lambda s, n: ["a%d" % n, "b %d %%x" % n], ["first", "second"]),
}
TYPES = {"DEMO-6": "siid", "DEMO-10": "i", "DEMO-11": "ds", "DEMO-7": "ss"}


def log(*a):
    print("fleet: %6.1f" % (time.monotonic() - T0), *a, flush=True)


T0 = time.monotonic()


def sh(cmd, check=True, **kw):
    r = subprocess.run(cmd, shell=isinstance(cmd, str), capture_output=True, text=True, **kw)
    if check and r.returncode != 0:
        raise RuntimeError("%s: status %d: %s%s" % (cmd, r.returncode, r.stdout, r.stderr))
    return r


def can_run():
    if os.geteuid() != 0:
        return "needs root (network namespaces, nftables, mounts)"
    for p in ("/usr/sbin/rsyslogd", PG_BIN + "/initdb", PG_BIN + "/pg_ctl", "/usr/sbin/nft",
              "/usr/bin/nsenter", "/usr/bin/unshare"):
        if not os.access(p, os.X_OK):
            return "%s is not installed (scripts/deps test)" % p
    for m in ("omrelp", "imrelp", "ompgsql"):
        if not os.path.exists("/usr/lib/x86_64-linux-gnu/rsyslog/%s.so" % m) and \
           not any(os.path.exists(os.path.join(d, m + ".so")) for d in
                   ("/usr/lib/rsyslog", "/usr/lib/" + os.uname().machine + "-linux-gnu/rsyslog")):
            return "rsyslog module %s is not installed (scripts/deps test)" % m
    probe = "%s-%d-probe" % (PREFIX, os.getpid())
    r = sh(["ip", "netns", "add", probe], check=False)
    if r.returncode != 0:
        return "cannot make a network namespace: " + r.stderr.strip()
    try:
        r = sh(["ip", "netns", "exec", probe, "unshare", "-m", "-u", "--propagation", "private", "sh", "-c",
                "mount -t tmpfs tmpfs /mnt && hostname probe"], check=False)
        if r.returncode != 0:
            return "cannot make a mount and UTS namespace with its own tmpfs: " + r.stderr.strip()
        r = sh(["ip", "netns", "exec", probe, "nft", "add", "table", "inet", "probe"], check=False)
        if r.returncode != 0:
            return "nftables does not work in a network namespace here: " + r.stderr.strip()
    finally:
        sh(["ip", "netns", "del", probe], check=False)
    return None


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except OSError:
        return False


def ns_pids(ns):
    r = sh(["ip", "netns", "pids", ns], check=False)
    return [int(p) for p in r.stdout.split()]


def remove_ns(ns):
    for _ in range(50):
        pids = ns_pids(ns)
        if not pids:
            break
        for p in pids:
            try:
                os.kill(p, signal.SIGKILL)
            except OSError:
                pass
        time.sleep(0.1)
    sh(["ip", "netns", "del", ns], check=False)


def sweep_stale():
    """Namespaces left by a run of ours that died without its clean-up (its
    pid is gone): their processes were started by that run."""
    r = sh(["ip", "netns", "list"], check=False)
    for line in r.stdout.splitlines():
        m = re.match(r"(%s-(\d+)-\S+)" % PREFIX, line)
        if m and not alive(int(m.group(2))):
            remove_ns(m.group(1))


class Fleet:
    def __init__(self, a):
        self.a = a
        self.tag = "%s-%d" % (PREFIX, os.getpid())
        self.tmp = tempfile.mkdtemp(prefix="dodarir-fleet-")
        os.chmod(self.tmp, 0o755)
        self.procs = []  # every Popen of the run, killed at the end
        self.namespaces = []
        self.holders = {}  # name -> pid of the process holding its mount ns
        self.rsyslog = {}
        self.daemons = {}
        self.pg = None
        self.confdir = a.config
        self.wall0 = time.time() - (time.monotonic() - T0)  # wall time of the log's 0

    # -- namespaces --------------------------------------------------------
    def ns(self, name):
        return "%s-%s" % (self.tag, name)

    def add_ns(self, name):
        n = self.ns(name)
        sh(["ip", "netns", "add", n])
        self.namespaces.append(n)
        sh(["ip", "-n", n, "link", "set", "lo", "up"])
        return n

    def make_net(self, hosts):
        br = self.add_ns("br")
        sh(["ip", "-n", br, "link", "add", "br0", "type", "bridge"])
        sh(["ip", "-n", br, "link", "set", "br0", "up"])
        for i, (name, addr) in enumerate(hosts):
            n = self.add_ns(name)
            sh(["ip", "link", "add", "v%d" % i, "netns", br, "type", "veth", "peer", "name", "eth0",
                "netns", n])
            sh(["ip", "-n", br, "link", "set", "v%d" % i, "master", "br0", "up"])
            sh(["ip", "-n", n, "addr", "add", addr + "/16", "dev", "eth0"])
            sh(["ip", "-n", n, "link", "set", "eth0", "up"])

    def hold(self, name):
        """A process that keeps the host's mount and UTS namespace: /dev is a
        tmpfs of its own with the usual devices bound in, so /dev/log is the
        host's alone, and the host name is the host's."""
        d = os.path.join(self.tmp, name)
        script = (
            "set -e; mkdir -p /tmp/.olddev-$$; mount --rbind /dev /tmp/.olddev-$$; "
            "mount -t tmpfs -o mode=755,size=1m tmpfs /dev; "
            "for n in null zero full random urandom tty; do touch /dev/$n; "
            "mount --bind /tmp/.olddev-$$/$n /dev/$n; done; "
            "mkdir /dev/shm /dev/pts; mount --rbind /tmp/.olddev-$$/shm /dev/shm; "
            "ln -s /proc/self/fd /dev/fd; umount -l /tmp/.olddev-$$; rmdir /tmp/.olddev-$$; "
            "hostname %s; echo ready; exec sleep 1000000" % name)
        p = self.popen(["ip", "netns", "exec", self.ns(name), "unshare", "-m", "-u",
                        "--propagation", "private", "sh", "-c", script],
                       stdout=subprocess.PIPE, stderr=open(d + ".holder.err", "w"), text=True)
        line = p.stdout.readline()
        if "ready" not in line:
            raise RuntimeError("namespace %s: %s" % (name, open(d + ".holder.err").read()))
        # the sleep is a child of ip netns exec (exec'd in unshare's place)
        for _ in range(100):
            kids = [int(x) for x in sh(["ip", "netns", "pids", self.ns(name)]).stdout.split()]
            for k in kids:
                try:
                    if open("/proc/%d/comm" % k).read().strip() == "sleep":
                        self.holders[name] = k
                        return
                except OSError:
                    pass
            time.sleep(0.05)
        raise RuntimeError("namespace %s: no holder" % name)

    def enter(self, name):
        return ["nsenter", "-t", str(self.holders[name]), "-m", "-n", "-u", "--"]

    def popen(self, cmd, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        p = subprocess.Popen(cmd, start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def run_in(self, name, cmd, **kw):
        return subprocess.run(self.enter(name) + cmd, capture_output=True, text=True, **kw)

    # -- PostgreSQL --------------------------------------------------------
    def start_pg(self):
        d = os.path.join(self.tmp, "pg")
        os.makedirs(d + "/sock")
        user = "postgres" if sh("id -u postgres", check=False).returncode == 0 else "nobody"
        shutil.chown(d, user)
        shutil.chown(d + "/sock", user)
        os.chmod(d + "/sock", 0o755)
        as_user = ["runuser", "-u", user, "--"]
        sh(as_user + [PG_BIN + "/initdb", "-D", d + "/data", "-A", "trust", "-U", "fleet", "--no-sync"],
           cwd=d)
        with open(d + "/data/postgresql.conf", "a") as f:
            f.write("listen_addresses = ''\nunix_socket_directories = '%s/sock'\nmax_connections = 200\n"
                    "fsync = on\nsynchronous_commit = on\nshared_buffers = 64MB\ntimezone = 'UTC'\n" % d)
        sh(as_user + [PG_BIN + "/pg_ctl", "-D", d + "/data", "-l", d + "/log", "-w", "-t", "60", "start"],
           cwd=d)
        self.pg = (as_user, d)
        self.pgsock = d + "/sock"
        self.psql("CREATE DATABASE fleet", db="postgres")
        sh(["psql", "-h", self.pgsock, "-U", "fleet", "-d", "fleet", "-X", "-q", "-v", "ON_ERROR_STOP=1",
            "-f", os.path.join(self.confdir, "schema.sql")])

    def stop_pg(self):
        if self.pg:
            as_user, d = self.pg
            sh(as_user + [PG_BIN + "/pg_ctl", "-D", d + "/data", "-m", "immediate", "-w", "stop"],
               check=False, cwd=d)
            self.pg = None

    def psql(self, sql, db="fleet"):
        r = sh(["psql", "-h", self.pgsock, "-U", "fleet", "-d", db, "-X", "-q", "-A", "-t", "-F", "\t",
                "-v", "ON_ERROR_STOP=1", "-c", sql])
        return [l.split("\t") for l in r.stdout.splitlines() if l]

    # -- configuration -----------------------------------------------------
    def render(self, template, out, head, **values):
        """The host's rsyslog.conf: its own globals and inputs, then the
        shipped fragment with its @NAME@ places filled."""
        text = open(os.path.join(self.confdir, template)).read()
        for k, v in values.items():
            text = text.replace("@%s@" % k, str(v))
        left = re.findall(r"@[A-Z]+@", "\n".join(l for l in text.splitlines() if not l.startswith("#")))
        if left:
            raise RuntimeError("%s: unfilled %s" % (template, left))
        with open(out, "w") as f:
            f.write(head + text)

    def tls(self, name):
        c = self.tmp + "/certs/"
        return dict(CA=c + "ca.pem", CERT=c + name + ".pem", KEY=c + name + "-key.pem")

    # -- collectors --------------------------------------------------------
    def start_collector(self, c):
        d = os.path.join(self.tmp, c)
        os.makedirs(d + "/work", exist_ok=True)
        os.makedirs(d + "/json", exist_ok=True)
        head = 'global(workDirectory="%s/work" maxMessageSize="8k")\n' % d
        self.render("rsyslog-fleet-collector.conf", d + "/rsyslog.conf", head, PORT=RELP_PORT,
                    SWITCHES="*." + SWITCH_DOMAIN, COLLECTOR=c, RULEBASE=self.tmp + "/fleet.rb",
                    JSONDIR=d + "/json", PGCONNINFO="postgresql:///fleet?host=%s&user=fleet" % self.pgsock,
                    **self.tls(c + "." + COLLECTOR_DOMAIN))
        p = self.popen(self.enter(c) + ["/usr/sbin/rsyslogd", "-n", "-f", d + "/rsyslog.conf", "-i",
                                        d + "/rsyslogd.pid"],
                       stdout=open(d + "/out", "a"), stderr=subprocess.STDOUT)
        self.rsyslog[c] = p
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            r = self.run_in(c, ["ss", "-Hltn", "sport = :%d" % RELP_PORT])
            if r.stdout.strip():
                return
            if p.poll() is not None:
                break
            time.sleep(0.1)
        raise RuntimeError("collector %s did not listen: %s" % (c, open(d + "/out").read()))

    # -- switches ----------------------------------------------------------
    def start_switch_rsyslog(self, s):
        name = "sw%02d" % s
        d = os.path.join(self.tmp, name)
        os.makedirs(d + "/work", exist_ok=True)
        head = ('global(workDirectory="%s/work" localHostname="%s")\n'
                'module(load="imuxsock" SysSock.Name="/dev/log" SysSock.RateLimit.Interval="0"'
                ' SysSock.Unlink="on")\n' % (d, name))
        self.render("rsyslog-fleet-switch.conf", d + "/rsyslog.conf", head, PORT=RELP_PORT,
                    PRIMARY=NET + ".0.1", SECONDARY=NET + ".0.2", COLLECTORS="*." + COLLECTOR_DOMAIN,
                    **self.tls(name + "." + SWITCH_DOMAIN))
        p = self.popen(self.enter(name) + ["/usr/sbin/rsyslogd", "-n", "-f", d + "/rsyslog.conf", "-i",
                                           d + "/rsyslogd.pid"],
                       stdout=open(d + "/rsyslog.out", "a"), stderr=subprocess.STDOUT)
        self.rsyslog[name] = p
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            r = self.run_in(name, ["test", "-S", "/dev/log"])
            if r.returncode == 0:
                return
            if p.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError("%s: rsyslogd did not make /dev/log: %s" % (name, open(d + "/rsyslog.out").read()))

    def make_root(self, s):
        name = "sw%02d" % s
        root = os.path.join(self.tmp, name, "root")
        for sub in ("etc/corvane", "etc/dodarir", "config", "usr/share/dodarir/catalog"):
            os.makedirs(os.path.join(root, sub), exist_ok=True)
        for f in os.listdir(self.a.catalogs):
            if f.endswith(".catalog"):
                shutil.copy(os.path.join(self.a.catalogs, f), os.path.join(root, "usr/share/dodarir/catalog"))
        # console nothing, syslog every severity at LOCAL5, SEEPROM nothing,
        # flash log everything (it keeps the daemon's own notices)
        with open(os.path.join(root, "etc/raslog.conf"), "w") as f:
            f.write("0 0 0 0\n1 0 0 -1\n2 4 0 -1\n3 0 0 -1\n4 4 0 -1\n5\n\n\n")
        with open(os.path.join(root, "etc/dodarir/switchnames"), "w") as f:
            f.write("%s\n%s-0\n%s-1\n" % (name, name, name))
        return root

    def start_daemon(self, s):
        name = "sw%02d" % s
        root = os.path.join(self.tmp, name, "root")
        env = dict(os.environ, DODARIR_ROOT=root)
        p = self.popen(self.enter(name) + [self.a.bin + "/dodarir"], env=env,
                       stdout=open(os.path.join(self.tmp, name, "daemon.out"), "a"), stderr=subprocess.STDOUT)
        self.daemons[s] = p
        sock = os.path.join(root, "run/dodarir/raslog.sock")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if os.path.exists(sock) and p.poll() is None:
                r = subprocess.run([self.a.bin + "/dodarir-ctl", "status"], env=env, capture_output=True)
                if r.returncode == 0:
                    return
            if p.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError("%s: the daemon did not start: %s" %
                           (name, open(os.path.join(self.tmp, name, "daemon.out")).read()))

    def stop(self, p, sig=signal.SIGTERM, bound=30):
        if p.poll() is None:
            try:
                os.killpg(p.pid, sig)
            except OSError:
                pass
        try:
            p.wait(bound)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait(10)
        return p.returncode

    def start_sender(self, s, rate, duration, ids):
        name = "sw%02d" % s
        root = os.path.join(self.tmp, name, "root")
        out = os.path.join(self.tmp, name, "sent.json")
        env = dict(os.environ, DODARIR_ROOT=root)
        return self.popen(self.enter(name) + [sys.executable, os.path.abspath(__file__), "send",
                                              "--bin", self.a.bin, "--switch", str(s), "--rate", str(rate),
                                              "--duration", str(duration), "--out", out, "--ids", ",".join(ids)],
                          env=env, stdout=open(out + ".log", "w"), stderr=subprocess.STDOUT)

    def cut(self, names, on):
        for name in names:
            n = self.ns(name)
            if on:
                rules = ("table inet cut { chain o { type filter hook output priority 0; policy accept; "
                         "ip daddr { %s.0.1, %s.0.2 } drop; }; chain i { type filter hook input priority 0; "
                         "policy accept; ip saddr { %s.0.1, %s.0.2 } drop; }; }" % ((NET,) * 4))
                subprocess.run(["ip", "netns", "exec", n, "nft", "-f", "-"], input=rules, text=True, check=True)
            else:
                sh(["ip", "netns", "exec", n, "nft", "delete", "table", "inet", "cut"])

    def certs(self):
        hosts = ["c%d.%s" % (i, COLLECTOR_DOMAIN) for i in (1, 2)]
        hosts += ["sw%02d.%s" % (s, SWITCH_DOMAIN) for s in range(self.a.switches)]
        sh(["sh", os.path.join(self.confdir, "fleet-certs"), self.tmp + "/certs"] + hosts)
        cats = sorted(os.path.join(self.a.catalogs, f) for f in os.listdir(self.a.catalogs)
                      if f.endswith(".catalog"))
        sh([self.a.bin + "/dodarir-catalog", "rulebase"] + cats + ["-o", self.tmp + "/fleet.rb"])

    def setup(self, switches):
        log("run directory", self.tmp, "namespaces", self.tag + "-*")
        hosts = [("c1", NET + ".0.1"), ("c2", NET + ".0.2")]
        hosts += [("sw%02d" % s, "%s.1.%d" % (NET, s + 1)) for s in range(switches)]
        self.make_net(hosts)
        for h, _ in hosts:
            os.makedirs(os.path.join(self.tmp, h), exist_ok=True)
            self.hold(h)
        self.certs()
        self.start_pg()
        for c in ("c1", "c2"):
            self.start_collector(c)
        for s in range(switches):
            self.make_root(s)
            self.start_switch_rsyslog(s)
            self.start_daemon(s)
        log("%d switches and 2 collectors up" % switches)

    def cleanup(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except OSError:
                    pass
        for p in self.procs:
            try:
                p.wait(10)
            except Exception:
                pass
        self.stop_pg()
        for n in reversed(self.namespaces):
            remove_ns(n)
        if self.a.keep:
            log("kept", self.tmp)
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)

    # -- reading back ------------------------------------------------------
    def rows(self):
        """(switch, stamp, text id, seq, severity, message, args json, received) of every record."""
        return self.psql("SELECT host, to_char(time AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US'), "
                         "coalesce(text_id, ''), coalesce(seq, -1), coalesce(severity, ''), "
                         "coalesce(message, raw), coalesce(args::text, ''), parse, "
                         "extract(epoch from received) - extract(epoch from time) FROM dodarir_record_once")

    def duplicates(self):
        """Per host, the rows that repeat a record's key (RELP sent it again)."""
        return {h: int(n) for h, n in self.psql(
            "SELECT host, count(*) - count(DISTINCT (reported, md5(raw))) FROM dodarir_record GROUP BY host")}

    def count(self):
        return int(self.psql("SELECT count(*) FROM dodarir_record_once")[0][0])


# -- the sender ---------------------------------------------------------------

def sender_main(a):
    """Runs in a switch's namespace: one dodarir-log per text id, fed one line
    a message at a steady pace; a run that ends early (the daemon went away)
    says which line it stopped at, and the lines before it are the accepted
    ones. Writes every accepted number per id."""
    ids = a.ids.split(",")
    root = os.environ["DODARIR_ROOT"]
    sock = os.path.join(root, "run/dodarir/raslog.sock")
    accepted = {i: [] for i in ids}
    refused = {i: 0 for i in ids}
    nxt = {i: 0 for i in ids}
    runs = {}
    when = {}  # number -> wall time it was written, per id

    def open_run(i):
        p = subprocess.Popen([a.bin + "/dodarir-log", i, "-"], stdin=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, bufsize=1)
        runs[i] = (p, [])

    def close_run(i, ended):
        p, numbers = runs.pop(i)
        if not ended:
            try:
                p.stdin.close()
            except OSError:
                pass
        err = p.stderr.read()
        p.wait()
        if p.returncode == 0:
            accepted[i] += numbers
            return
        m = re.search(r"line (\d+) and the lines after it not sent", err)
        bad = {int(x) for x in re.findall(r"line (\d+): ", err)}
        upto = int(m.group(1)) - 1 if m else 0
        for k, n in enumerate(numbers, 1):
            if k <= upto and k not in bad:
                accepted[i].append(n)
            else:
                refused[i] += 1
        if not m:
            print("sender %s: %s" % (i, err), flush=True)

    period = 1.0 / a.rate
    start = time.monotonic()
    k = 0
    while True:
        t = start + k * period
        now = time.monotonic()
        if now - start >= a.duration:
            break
        if t > now:
            time.sleep(t - now)
        i = ids[k % len(ids)]
        k += 1
        n = nxt[i]
        nxt[i] += 1
        if i in runs and runs[i][0].poll() is not None:
            close_run(i, True)
        if i not in runs:
            if not os.path.exists(sock):
                refused[i] += 1
                continue
            open_run(i)
        line = "\t".join(LOADS[i][0](a.switch, n)) + "\n"
        try:
            runs[i][0].stdin.write(line)
            runs[i][0].stdin.flush()
            runs[i][1].append(n)
            when.setdefault(i, {})[n] = round(time.time(), 3)
        except (BrokenPipeError, OSError):
            runs[i][1].append(n)
            close_run(i, True)
    for i in list(runs):
        close_run(i, False)
    with open(a.out, "w") as f:
        json.dump({"accepted": accepted, "refused": refused,
                   "sent_at": {i: [when.get(i, {}).get(n) for n in accepted[i]] for i in ids}}, f)


# -- the oracle ---------------------------------------------------------------

def expected_args(i, s, n):
    return LOADS[i][0](s, n)


def same(t, want, got):
    if got is None:
        return False
    if t == "i":
        return str(want) == str(got)
    if t == "d":
        try:
            return abs(float(want) - float(got)) < 1e-9
        except ValueError:
            return False
    return want == got


def oracle(fleet, switches, events):
    rows = fleet.rows()
    dups = fleet.duplicates()
    per = {}
    lost_reported = {}
    for r in rows:
        host, stamp, tid, seq, sev, msg, args, parse = r[:8]
        m = re.search(r"syslog missed (\d+) records", msg)
        if m:
            lost_reported[host] = lost_reported.get(host, 0) + int(m.group(1))
        per.setdefault(host, []).append((tid, msg, args, parse))
    failures = []
    summary = []
    for s in range(switches):
        name = "sw%02d" % s
        sent = json.load(open(os.path.join(fleet.tmp, name, "sent.json")))
        # the daemon's own notices of loss: "syslog missed" records in the
        # database, the queue's drops (LOGQ-5) in its flash log
        root = os.path.join(fleet.tmp, name, "root")
        cf = subprocess.run([fleet.a.bin + "/dodarir-log", "cflog", "--json"], capture_output=True, text=True,
                            env=dict(os.environ, DODARIR_ROOT=root))
        reported = lost_reported.get(name, 0)
        for line in cf.stdout.splitlines():
            try:
                rec = json.loads(line)
            except ValueError:
                continue
            m = re.search(r"Log queue overload: (\d+) messages dropped", rec.get("text", ""))
            if m:
                reported += int(m.group(1))
        got = {}
        wrong = []
        for tid, msg, args, parse in per.get(name, []):
            if tid not in LOADS:
                continue
            if parse != "fields" or not args:
                wrong.append("not parsed into fields (%s): %s" % (parse, msg))
                continue
            a = json.loads(args)
            names = LOADS[tid][1]
            vals = [a.get(k) for k in names]
            try:
                n = int(re.findall(r"-?\d+", str(vals[0]))[-1]) if tid != "DEMO-11" else int(float(vals[0]))
            except (IndexError, ValueError, TypeError):
                wrong.append("%s: no number in %s" % (tid, a))
                continue
            want = LOADS[tid][0](s, n)
            if set(a) != set(names) or not all(same(t, w, g) for t, w, g in zip(TYPES[tid], want, vals)):
                wrong.append("%s %d: sent %s, stored %s" % (tid, n, want, a))
            got.setdefault(tid, []).append(n)
        missing_at = []
        for tid, nums in sent["accepted"].items():
            hs = set(got.get(tid, []))
            missing_at += [t for n, t in zip(nums, sent["sent_at"][tid]) if n not in hs and t]
        missing = 0
        extra = 0
        twice = 0
        accepted_total = 0
        for tid, nums in sent["accepted"].items():
            accepted_total += len(nums)
            have = got.get(tid, [])
            hs = set(have)
            twice += len(have) - len(hs)
            missing += len(set(nums) - hs)
            extra += len(hs - set(nums))
        # the losses of the forwarding engine, each by the event that
        # explains it (see ENGINE_LOSSES); what no event explains is a failure
        classes = {}
        unexplained = 0
        for t in missing_at:
            why = engine_loss(name, t, events)
            if why:
                classes[why] = classes.get(why, 0) + 1
            else:
                unexplained += 1
        if not fleet.a.engine_losses:
            unexplained = missing
        ok = unexplained <= reported and not wrong and twice == 0 and extra == 0
        summary.append({"switch": name, "accepted": accepted_total, "refused": sum(sent["refused"].values()),
                        "stored": sum(len(v) for v in got.values()), "duplicates_removed": dups.get(name, 0),
                        "missing": missing, "reported_lost": reported, "not_sent_but_stored": extra,
                        "stored_twice_after_key": twice, "wrong_args": len(wrong), "engine_loss": classes,
                        "missing_sent_at": sorted(round(t - fleet.wall0, 1) for t in missing_at)})
        if not ok:
            failures.append("%s: %d accepted, %d missing, %d reported lost, %d wrong, %d twice; %s" %
                            (name, accepted_total, missing, reported, len(wrong), twice, wrong[:3]))
    return failures, summary


# -- the test -----------------------------------------------------------------

# The forwarding engine's losses that this run provokes, with the window of
# send times that each one covers. They are counted exactly and printed; with
# --engine-losses they do not fail the run, any other missing record does.
ENGINE_LOSSES = {
    "kill": "sent within 1 s before to 0.5 s after the primary collector's SIGKILL and never stored by "
            "either collector: the record in flight to the primary when it died",
    "restart": "on the switch whose rsyslogd was stopped (SIGTERM) while cut off from both collectors: "
               "sent from 10 s before the primary's kill to the end of the restart; its rsyslogd cancels "
               "the queue's worker that is retrying the collectors, and what that worker held (records the "
               "killed primary had not acknowledged, records queued during the cut) is not kept",
}


def engine_loss(name, t, events):
    if name == events.get("restarted") and "restarted_at" in events and \
            events["kill"] - 10 <= t <= events["restarted_at"]:
        return "restart"
    if "kill" in events and events["kill"] - 1 <= t <= events["kill"] + 0.5:
        return "kill"
    return None


def wait_settled(fleet, expect, bound):
    """Waits until the database holds at least the accepted count and stops
    growing, or the bound passes."""
    deadline = time.monotonic() + bound
    last, since = -1, time.monotonic()
    while time.monotonic() < deadline:
        n = fleet.count()
        if n != last:
            last, since = n, time.monotonic()
        elif n >= expect and time.monotonic() - since > 3:
            return n
        elif time.monotonic() - since > 20:
            return n
        time.sleep(1)
    return last


def run_main(a):
    fleet = Fleet(a)
    status = 1
    try:
        fleet.setup(a.switches)
        ids = list(LOADS)
        cut_n = max(1, a.switches // 4)
        cut = ["sw%02d" % s for s in range(a.switches - cut_n, a.switches)]
        rs_restart = a.switches - 1  # a switch that is cut off at the time
        d_restart = 0
        senders = [fleet.start_sender(s, a.rate, a.load, ids) for s in range(a.switches)]
        t0 = time.monotonic()
        events = {"cut": cut, "restarted": "sw%02d" % rs_restart}

        def at(t):
            dt = t0 + t - time.monotonic()
            if dt > 0:
                time.sleep(dt)

        at(8)
        log("primary collector c1 killed (SIGKILL)")
        events["kill"] = time.time()
        fleet.stop(fleet.rsyslog["c1"], signal.SIGKILL)
        at(14)
        log("cut off from both collectors:", " ".join(cut))
        events["cut_at"] = time.time()
        fleet.cut(cut, True)
        at(20)
        log("sw%02d: daemon restarted" % d_restart)
        st = fleet.stop(fleet.daemons[d_restart])
        log("sw%02d: daemon ended with status %s" % (d_restart, st))
        fleet.start_daemon(d_restart)
        at(28)
        log("primary collector c1 started again")
        fleet.start_collector("c1")
        at(30)
        log("sw%02d: rsyslogd restarted while cut off" % rs_restart)
        st = fleet.stop(fleet.rsyslog["sw%02d" % rs_restart])
        log("sw%02d: rsyslogd ended with status %s" % (rs_restart, st))
        fleet.start_switch_rsyslog(rs_restart)
        events["restarted_at"] = time.time()
        at(44)
        log("partition healed")
        fleet.cut(cut, False)
        for p in senders:
            p.wait(a.load + 60)
        accepted = 0
        for s in range(a.switches):
            sent = json.load(open(os.path.join(fleet.tmp, "sw%02d" % s, "sent.json")))
            accepted += sum(len(v) for v in sent["accepted"].values())
        log("load done: %d messages accepted; waiting for the database" % accepted)
        n = wait_settled(fleet, accepted, a.drain)
        log("database holds %d records" % n)
        failures, summary = oracle(fleet, a.switches, events)
        engine = {}
        for x in summary:
            for k, v in x["engine_loss"].items():
                engine[k] = engine.get(k, 0) + v
        for k, v in sorted(engine.items()):
            n = sum(1 for x in summary if k in x["engine_loss"])
            log("ENGINE LOSS: %d records on %d switches: %s" % (v, n, ENGINE_LOSSES[k]))
        tot = {k: sum(x[k] for x in summary) for k in summary[0]
               if k not in ("switch", "missing_sent_at", "engine_loss")}
        log("totals:", json.dumps(tot))
        for x in summary:
            if x["missing"] or x["duplicates_removed"] or x["wrong_args"] or x["refused"]:
                m = x.pop("missing_sent_at")
                log(json.dumps(x), "missing sent at (s):", (m[:6] + ["..."] + m[-3:]) if len(m) > 10 else m)
        if failures:
            for f in failures:
                log("FAILED", f)
        else:
            log("every accepted message is in the database once with its arguments, or reported lost")
            status = 0
        if a.report:
            with open(a.report, "w") as f:
                json.dump({"summary": summary, "totals": tot}, f)
    except Exception as e:
        log("FAILED:", e)
        if a.keep:
            raise
    finally:
        fleet.cleanup()
        left = [l for l in sh(["ip", "netns", "list"]).stdout.splitlines() if fleet.tag in l]
        if left:
            log("FAILED: namespaces left:", left)
            status = 1
    log("took %.0f s" % (time.monotonic() - T0))
    return status


# -- the figures --------------------------------------------------------------

def proc_usage(pid):
    """(CPU seconds, resident KiB) of a process."""
    try:
        st = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
        cpu = (int(st[11]) + int(st[12])) / os.sysconf("SC_CLK_TCK")
        rss = [l for l in open("/proc/%d/status" % pid) if l.startswith("VmRSS:")]
        return cpu, int(rss[0].split()[1]) if rss else 0
    except OSError:
        return None


def inner_pid(p):
    """The process nsenter started (its only child)."""
    try:
        kids = open("/proc/%d/task/%d/children" % (p.pid, p.pid)).read().split()
        return int(kids[0]) if kids else p.pid
    except OSError:
        return p.pid


def ingest(a, n):
    """Rows per second one collector writes while n switches send faster than it takes."""
    fleet = Fleet(a)
    try:
        fleet.setup(n)
        fleet.stop(fleet.rsyslog["c2"], signal.SIGKILL)  # one collector takes everything
        rate = max(40.0, 3000.0 / n)
        for s in range(n):
            fleet.start_sender(s, rate, a.window + 15, ["DEMO-6", "DEMO-10"])
        time.sleep(8)
        c0, t0 = fleet.count(), time.monotonic()
        time.sleep(a.window)
        c1, t1 = fleet.count(), time.monotonic()
        r = (c1 - c0) / (t1 - t0)
        log("%d switches: %.0f records/s into the database (offered %.0f/s)" % (n, r, rate * n))
        return {"figure": "ingest", "switches": n, "records_per_s": round(r, 1), "offered_per_s": rate * n,
                "window_s": a.window}
    finally:
        fleet.cleanup()


def latency_run(a, n, rate_total):
    """At rate_total records/s from n switches: send-to-row latency, the
    processes' CPU and memory, and a partition of a quarter of the switches
    for 30 s: the records waiting on them and the time to drain."""
    fleet = Fleet(a)
    out = []
    try:
        fleet.setup(n)
        per = rate_total / n
        load = 260  # past the partition's drain
        for s in range(n):
            fleet.start_sender(s, per, load, list(LOADS))
        time.sleep(5)
        use0 = {("rsyslogd", s): proc_usage(inner_pid(fleet.rsyslog["sw%02d" % s])) for s in range(n)}
        use0.update({("dodarir", s): proc_usage(inner_pid(fleet.daemons[s])) for s in range(n)})
        w0 = time.monotonic()
        time.sleep(25)
        w1 = time.monotonic()
        use1 = {("rsyslogd", s): proc_usage(inner_pid(fleet.rsyslog["sw%02d" % s])) for s in range(n)}
        use1.update({("dodarir", s): proc_usage(inner_pid(fleet.daemons[s])) for s in range(n)})
        for prog in ("rsyslogd", "dodarir"):
            keys = [k for k in use0 if k[0] == prog and use0[k] and use1.get(k)]
            cpu = sum(use1[k][0] - use0[k][0] for k in keys) / len(keys) / (w1 - w0) * 100
            rss = sum(use1[k][1] for k in keys) / len(keys)
            out.append({"figure": "process", "program": prog, "switches": n, "rate_per_switch": per,
                        "cpu_percent": round(cpu, 2), "rss_kib": round(rss)})
            log("%s on a switch at %.1f records/s: %.2f %% of a core, %d KiB resident" % (prog, per, cpu, rss))
        lat = sorted(float(x[0]) for x in fleet.psql(
            "SELECT extract(epoch from received) - extract(epoch from time) FROM dodarir_record "
            "WHERE text_id LIKE 'DEMO-%'"))
        med, p99 = lat[len(lat) // 2], lat[min(len(lat) - 1, int(len(lat) * 0.99))]
        out.append({"figure": "latency", "switches": n, "records_per_s": rate_total, "median_s": round(med, 4),
                    "p99_s": round(p99, 4), "records": len(lat)})
        log("latency at %.0f records/s: median %.1f ms, p99 %.1f ms over %d records" %
            (rate_total, med * 1000, p99 * 1000, len(lat)))
        cut = ["sw%02d" % s for s in range(n - max(1, n // 4), n)]
        fleet.cut(cut, True)
        c0 = time.monotonic()
        series = []

        def waiting():
            rows = fleet.psql("SELECT host, count(*) FROM dodarir_record_once WHERE text_id LIKE 'DEMO-%%' "
                              "AND host IN (%s) GROUP BY host" % ",".join("'%s'" % c for c in cut))
            stored = sum(int(r[1]) for r in rows)
            disk = sum(os.path.getsize(os.path.join(fleet.tmp, c, "work", f)) for c in cut
                       for f in os.listdir(os.path.join(fleet.tmp, c, "work")))
            return stored, disk

        base_stored, _ = waiting()
        while time.monotonic() - c0 < 30:
            time.sleep(2)
            stored, disk = waiting()
            el = time.monotonic() - c0
            series.append((round(el, 1), disk, round(el * per * len(cut)) - (stored - base_stored)))
        fleet.cut(cut, False)
        h0 = time.monotonic()
        drained = None
        after = []
        while time.monotonic() - h0 < 150:
            stored, disk = waiting()
            after.append((round(time.monotonic() - h0, 1), stored - base_stored))
            if stored >= base_stored + 0.98 * (time.monotonic() - c0) * per * len(cut):
                drained = time.monotonic() - h0
                break
            time.sleep(0.5)
        out.append({"figure": "partition", "switches_cut": len(cut), "rate_per_switch": per,
                    "waiting_records": round(30 * per * len(cut)), "disk_bytes": series,
                    "drain_s": round(drained, 1) if drained is not None else None, "stored_after_heal": after[::4]})
        log("partition of %d switches for 30 s: %d records waited; work directories %s; drained in %s s" %
            (len(cut), 30 * per * len(cut), series[-1][1] if series else 0, out[-1]["drain_s"]))
        return out
    finally:
        fleet.cleanup()


def figures_main(a):
    """Every figure; with --latency-only, the ingest rates already in --out
    are kept and the latency, process and partition figures measured again."""
    results = []
    if a.latency_only:
        results = [json.loads(l) for l in open(a.out) if '"ingest"' in l]
    else:
        for n in a.sizes:
            results.append(ingest(a, n))
    r32 = [r for r in results if r["switches"] == 32] or results[-1:]
    half = r32[0]["records_per_s"] / 2
    results += latency_run(a, 32 if any(r["switches"] == 32 for r in results) else a.sizes[-1], half)
    with open(a.out, "w") as f:
        for r in results:
            f.write(json.dumps(r) + "\n")
    log("wrote", a.out)
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = p.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("run", help="the fleet test")
    r.add_argument("--bin", required=True, help="directory of dodarir, dodarir-log, dodarir-ctl")
    r.add_argument("--catalogs", required=True, help="directory of the catalogs to install")
    r.add_argument("--config", default=os.path.join(HERE, "..", "..", "dist", "fleet"),
                   help="directory of the shipped fleet files (rsyslog-fleet-*.conf, schema.sql, fleet-certs)")
    r.add_argument("--switches", type=int, default=32)
    r.add_argument("--rate", type=float, default=8, help="messages per second per switch")
    r.add_argument("--load", type=float, default=60, help="seconds of load")
    r.add_argument("--drain", type=float, default=120, help="bound on waiting for the database")
    r.add_argument("--keep", action="store_true", help="keep the run directory")
    r.add_argument("--report", help="write the per-switch accounting here")
    r.add_argument("--engine-losses", action="store_true",
                   help="count the forwarding engine's known losses (printed as ENGINE LOSS) and pass with them")
    f = sub.add_parser("figures", help="ingest rate, latency, partition, processes")
    for x in r._actions[1:]:
        if x.dest in ("bin", "catalogs", "config", "keep"):
            f._add_action(x)
    f.add_argument("--sizes", type=lambda v: [int(x) for x in v.split(",")], default=[8, 16, 32, 64])
    f.add_argument("--window", type=float, default=20, help="seconds the ingest rate is measured over")
    f.add_argument("--out", required=True, help="JSON lines of the results")
    f.add_argument("--latency-only", action="store_true", help="keep the ingest rates of --out")
    s = sub.add_parser("send")
    s.add_argument("--bin", required=True)
    s.add_argument("--switch", type=int, required=True)
    s.add_argument("--rate", type=float, required=True)
    s.add_argument("--duration", type=float, required=True)
    s.add_argument("--ids", required=True)
    s.add_argument("--out", required=True)
    a = p.parse_args()
    a.bin = os.path.abspath(a.bin)
    if a.cmd == "send":
        sender_main(a)
        return 0
    a.catalogs = os.path.abspath(a.catalogs)
    a.config = os.path.abspath(a.config)
    why = can_run()
    if why:
        print("fleet: SKIPPED:", why, flush=True)
        return SKIP
    sweep_stale()

    def on_signal(sig, frame):
        raise KeyboardInterrupt()
    signal.signal(signal.SIGTERM, on_signal)
    if a.cmd == "figures":
        a.switches = max(a.sizes)
        return figures_main(a)
    return run_main(a)


if __name__ == "__main__":
    sys.exit(main())
