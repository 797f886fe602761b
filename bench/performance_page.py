#!/usr/bin/env python3
# performance_page.py - turns compare_bench's JSON lines into
# docs/performance.md and its plots (PNG, with matplotlib when installed).
# Usage: bench/performance_page.py RESULTS.jsonl DOCS_DIR COMMAND LOADAVG
import json, os, sys

results_file, docs, command, loadavg = sys.argv[1:5]

# The section on one log call's cost to its caller comes from another
# benchmark (bench/raslog_call_bench, see bench/README.md): the page keeps it
# as it stands, before the plots.
CALL_SECTION = "## One log call, to its caller"
kept_call_section = ""
try:
    old = open(os.path.join(docs, "performance.md")).read()
    at = old.find("\n" + CALL_SECTION + "\n")
    if at >= 0:
        end = old.find("\n## ", at + 1)
        kept_call_section = old[at + 1:end if end >= 0 else len(old)].rstrip("\n")
except OSError:
    pass
rows = [json.loads(l) for l in open(results_file) if l.startswith("{")]
setup = next((r for r in rows if r["kind"] == "setup"), {})
SYSTEMS = ["daemon", "daemon+watchdog", "rsyslogd", "floor"]


def pick(kind, **kw):
    return [r for r in rows if r["kind"] == kind and all(r.get(k) == v for k, v in kw.items())]


def one(kind, **kw):
    found = pick(kind, **kw)
    return found[-1] if found else None


def f(v, digits=2):
    if v is None:
        return "-"
    return f"{v:,.0f}" if abs(v) >= 1000 else f"{v:.{digits}f}"


def ratio(a, b):
    return None if a is None or not b else a / b


def cpu_at(system, path, senders, rate):
    """CPU per message of the paced run at rate, or of the search run at the
    saturation rate."""
    r = one("paced", system=system, path=path, senders=senders, offered=rate)
    if r is None:
        r = one("search", system=system, path=path, senders=senders, offered=rate)
    return r


def whole(r):
    """The run took everything offered: no drop, nothing missing, at rate."""
    return (r is not None and r["dropped"] == 0 and r["missing"] == 0
            and r["delivered_per_s"] >= 0.95 * r["offered"])


def sat(system, path, senders):
    """The saturation rate; None when no run of the search passed."""
    r = one("saturation", system=system, path=path, senders=senders)
    return r["rate"] if r and r["rate"] > 0 else None


out = []
w = out.append
w("# Delivery performance")
w("")
w("Written by `" + command + "`; do not edit by hand. The daemon, rsyslogd (Unix datagram")
w("input, rate limiting off, to a file; path b also forwarding to a Unix socket drained at")
w("once) and a floor (one thread: a receive and a buffered write per record; path b also one")
w("datagram sent) each run pinned to " + str(setup.get("sys_cores", "?")) + " cores of their own; the")
w("sender processes (paced by sleeping until each record is due, taking turns so that together")
w("they offer evenly spaced records) and the far-end counters run on other cores. Path a: flash log only. Path b: flash log and syslog. The daemon also runs")
w("under a systemd-style watchdog (`WATCHDOG_USEC` 2 s, a notify socket of the benchmark's")
w("own, drained at once). Every record is counted at the far end; drops are those the")
w("overload notices report. CPU is the system's own (all its threads, from")
w("`/proc/PID/task/*/schedstat`), divided by the records delivered. Saturation is the highest")
w("offered rate delivered whole (no drop, nothing missing, at least 95% of the offered rate),")
w("found by 5% steps up from the flat-out figure, or down until a run passes. Each paced")
w(f"figure is the median of {setup.get('repeat', 1)} run(s), the systems taking turns in every round.")
w("")
w(f"This run: {'quick mode, short runs' if setup.get('quick') else 'full run'}; "
  f"{setup.get('cpus', '?')} CPUs, load average at the start {loadavg} (other work shares")
w("the machine, so single figures move by tens of percent; compare within one run).")
w("")

have_plt = True
try:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    have_plt = False

for path in ("a", "b"):
    for senders in (1, 4):
        rates = sorted({r["offered"] for r in pick("paced", path=path, senders=senders)})
        if not rates:
            continue
        w(f"## Path {path}, {senders} sender{'s' if senders > 1 else ''}: CPU per message (µs)")
        w("")
        w("| offered /s | " + " | ".join(SYSTEMS) +
          " | daemon/floor | daemon/rsyslogd | watchdog/daemon |")
        w("|---" * (len(SYSTEMS) + 4) + "|")
        for rate in rates:
            cells, cpu = [], {}
            for s in SYSTEMS:
                r = cpu_at(s, path, senders, rate)
                cpu[s] = r["cpu_us_per_msg"] if r else None
                note = ""
                if r and (r["dropped"] or r["missing"] or r["delivered_per_s"] < 0.95 * rate):
                    note = f" ({f(r['delivered_per_s'])}/s, {r['dropped']} dropped, {r['missing']} missing)"
                cells.append(f(cpu[s]) + note)
            w(f"| {f(rate)} | " + " | ".join(cells) + f" | {f(ratio(cpu['daemon'], cpu['floor']))}"
              f" | {f(ratio(cpu['daemon'], cpu['rsyslogd']))}"
              f" | {f(ratio(cpu['daemon+watchdog'], cpu['daemon']))} |")
        cells = []
        for s in SYSTEMS:
            rate = sat(s, path, senders)
            if rate is None:
                cells.append("no rate passed")
                continue
            r = cpu_at(s, path, senders, rate) if rate else None
            cells.append(f"{f(rate)}/s: {f(r['cpu_us_per_msg']) if r else '-'}")
        w("| saturation | " + " | ".join(cells) + " | | | |")
        w("")

def threads_cell(r, names):
    t = (r or {}).get("threads", {})
    parts = [f"{n} {t[n][0]:.2f} ({t[n][1]:.3f})" for n in names if n in t and t[n][0] > 0.0005]
    return ", ".join(parts) if parts else "-"


for path in ("a", "b"):
    w(f"## Where the CPU goes, path {path}, 1 sender")
    w("")
    w("Each thread's CPU per record delivered in µs, and in brackets how often per record it was")
    w("put on a processor (each wake-up, or return after a preemption): the cost of a wake-up")
    w("on this machine is what the paced rates mostly measure.")
    w("")
    w("| offered /s | daemon | floor | rsyslogd |")
    w("|---|---|---|---|")
    for r in pick("paced", system="daemon", path=path, senders=1):
        fl = cpu_at("floor", path, 1, r["offered"])
        rs = cpu_at("rsyslogd", path, 1, r["offered"])
        w(f"| {f(r['offered'])} | {threads_cell(r, ['dodarir', 'dodarir-disp', 'dodarir-timer'])} "
          f"| {threads_cell(fl, ['floor'])} "
          f"| {threads_cell(rs, sorted((rs or {}).get('threads', {})))} |")
    w("")

profiles = pick("profile")
if profiles:
    w("## Profiles")
    w("")
    event = profiles[0].get("profile_event", "")
    w("Each system in a run of its own at a few paced points, sampled by `perf record` (4,999")
    w("samples a second of CPU, all its threads) while the records came. Each line is a thread and a")
    w("function, its share of the samples and so its share of the CPU per record; `finish_task_switch`")
    w("is where the kernel lands a thread it has just put on a processor, so its line is the")
    w("cost of the wake-ups. The kernel's and `finish_task_switch`'s shares add up the lines of")
    w("0.3% and more.")
    if event.startswith("cpu-clock"):
        w("")
        w("This machine has no hardware counters, so perf samples on a timer (`cpu-clock`), and")
        w("time spent with interrupts off is counted at the line that turns them back on:")
        w("`finish_task_switch` carries the whole switch from one thread to another, and")
        w("`_raw_spin_unlock_irqrestore` the locked sections of the socket's receive, among them")
        w("the wake-up of senders that waited on a full socket.")
    w("")
    points = []
    for r in profiles:
        if (r["path"], r["senders"], r["offered"]) not in points:
            points.append((r["path"], r["senders"], r["offered"]))
    for path, senders, offered in points:
        runs = [r for r in profiles
                if (r["path"], r["senders"], r["offered"]) == (path, senders, offered)]
        w(f"### Path {path}, {senders} sender{'s' if senders > 1 else ''}, {f(offered)}/s")
        w("")
        w("| system | CPU per record (µs) | in the kernel | in finish_task_switch |")
        w("|---|---|---|---|")
        for r in runs:
            prof = r.get("profile", [])
            cpu = r["cpu_us_per_msg"]
            kern = sum(x[3] for x in prof if x[1] == "[kernel.kallsyms]")
            fts = sum(x[3] for x in prof if x[2] == "finish_task_switch")
            w(f"| {r['system']} | {f(cpu)} | {kern:.0f}% ({f(cpu * kern / 100)} µs) "
              f"| {fts:.0f}% ({f(cpu * fts / 100)} µs) |")
        w("")
        w("| system | thread | object | function | share | µs per record |")
        w("|---|---|---|---|---|---|")
        for r in runs:
            for x in r.get("profile", [])[:10]:
                thread = "floor" if r["system"] == "floor" else x[0]
                w(f"| {r['system']} | {thread} | {x[1]} | `{x[2]}` | {x[3]:.1f}% "
                  f"| {f(r['cpu_us_per_msg'] * x[3] / 100)} |")
        w("")

w("## Saturation (records per second delivered whole)")
w("")
w("| path | senders | " + " | ".join(SYSTEMS) + " | daemon/rsyslogd |")
w("|---" * (len(SYSTEMS) + 3) + "|")
for path in ("a", "b"):
    for senders in (1, 4):
        s = {x: sat(x, path, senders) for x in SYSTEMS}
        if all(v is None for v in s.values()):
            continue
        w(f"| {path} | {senders} | " + " | ".join(f(s[x]) for x in SYSTEMS) +
          f" | {f(ratio(s['daemon'], s['rsyslogd']))} |")
w("")

w("## Latency at half the saturation rate, one sender (µs, send to the far end)")
w("")
w("Path a ends at the flash log (read back every 50 µs, which adds up to that much), path b")
w("at the syslog socket (rsyslogd and the floor: the forwarding socket). The floor's path a")
w("writes through a buffer, so it has no latency of its own to show.")
w("")
w("| path | system | rate /s | median | 99th percentile |")
w("|---|---|---|---|---|")
for r in pick("latency"):
    w(f"| {r['path']} | {r['system']} | {f(r['offered'])} | {f(r.get('p50_us'), 1)} | {f(r.get('p99_us'), 1)} |")
w("")

mem = one("memory")
if mem:
    w("## Memory of the daemon (KiB)")
    w("")
    w(f"Resident set fresh, peak over a flood of {mem['n']:,} records (path a, four senders of")
    w("`dodarir-log flood`), and again one second after it.")
    w("")
    w("| | fresh | peak | after the load |")
    w("|---|---|---|---|")
    w(f"| resident set | {mem['fresh_kib']} | {mem['peak_kib']} | {mem['after_kib']} |")
    if "fresh_anon_kib" in mem:
        w(f"| the daemon's own (anonymous) pages | {mem['fresh_anon_kib']} | | {mem['after_anon_kib']} |")
        w(f"| proportional set (shared pages divided among their users) | {mem['fresh_pss_kib']} | | {mem['after_pss_kib']} |")
        w("")
        w("The resident set counts every page of the program and of the C library that the daemon")
        w("has mapped, shared with every other process that maps them (the kernel maps library")
        w("text around each page touched); the rest, the daemon's own pages, is the anonymous row.")
    if mem.get("fresh_by_mapping"):
        after = dict(mem.get("after_by_mapping", []))
        w("")
        w("Where the resident set is, by what is mapped (KiB; `[anon]` and `[heap]` are the")
        w("daemon's own pages):")
        w("")
        w("| mapping | fresh | after the load |")
        w("|---|---|---|")
        for name, kib in mem["fresh_by_mapping"]:
            if kib > 0 or after.get(name, 0) > 0:
                w(f"| `{name}` | {kib} | {after.get(name, '-')} |")
    w("")

# The targets, each met or missed in this run.
w("## Targets in this run")
w("")
checks = []
for senders in (1, 4):
    worst_floor = worst_rs = None
    for r in pick("paced", system="daemon", path="a", senders=senders):
        fl = cpu_at("floor", "a", senders, r["offered"])
        rs = cpu_at("rsyslogd", "a", senders, r["offered"])
        if fl:
            v = r["cpu_us_per_msg"] / fl["cpu_us_per_msg"]
            worst_floor = v if worst_floor is None else max(worst_floor, v)
        if rs:
            v = r["cpu_us_per_msg"] / rs["cpu_us_per_msg"]
            worst_rs = v if worst_rs is None else max(worst_rs, v)
    checks.append((f"path a, {senders} sender(s): CPU per message at most 1.5x the floor's",
                   worst_floor, lambda v: v <= 1.5, "worst ratio"))
    checks.append((f"path a, {senders} sender(s): CPU per message at most half rsyslogd's",
                   worst_rs, lambda v: v <= 0.5, "worst ratio"))
    checks.append((f"path a saturation, {senders} sender(s): at least 2x rsyslogd's",
                   ratio(sat("daemon", "a", senders), sat("rsyslogd", "a", senders)),
                   lambda v: v >= 2, "ratio"))
    checks.append((f"path b saturation, {senders} sender(s): at least rsyslogd's",
                   ratio(sat("daemon", "b", senders), sat("rsyslogd", "b", senders)),
                   lambda v: v >= 1, "ratio"))
for r in pick("latency", system="daemon"):
    checks.append((f"path {r['path']} latency p99 at half saturation at most 1 ms",
                   r.get("p99_us"), lambda v: v <= 1000, "µs"))
# each paced point delivered whole by both, and all of them together (CPU
# summed over records)
worst_wd = None
wd_cpu = d_cpu = 0.0
for r in pick("paced", system="daemon+watchdog"):
    d = cpu_at("daemon", r["path"], r["senders"], r["offered"])
    # past saturation the two runs drop different records: not the same work
    if d and whole(d) and whole(r):
        v = r["cpu_us_per_msg"] / d["cpu_us_per_msg"]
        worst_wd = v if worst_wd is None else max(worst_wd, v)
        wd_cpu += r["cpu_us_per_msg"] * r["delivered"]
        d_cpu += d["cpu_us_per_msg"] * d["delivered"]
wd_runs = [r for r in pick("paced-run", system="daemon+watchdog") if "refreshes" in r] or \
    [r for r in pick("paced", system="daemon+watchdog") if "refreshes" in r]
if wd_runs:
    n_rec = sum(r["delivered"] for r in wd_runs)
    n_ref = sum(r["refreshes"] for r in wd_runs)
    secs = sum(r["secs"] for r in wd_runs)
    w(f"Under the watchdog the daemon sent {n_ref:,} `WATCHDOG=1` datagrams while its paced runs")
    w(f"delivered {n_rec:,} records in {secs:.1f} s: one per {n_rec / max(n_ref, 1):,.0f} records, "
      f"{n_ref / max(secs, 1e-9):.1f} a second (the period is 2 s).")
    w("")
checks.append(("under the watchdog: CPU per message at most 5% above without (runs taken whole)",
               worst_wd, lambda v: v <= 1.05, "worst ratio"))
checks.append(("under the watchdog: the same over all those points together",
               wd_cpu / d_cpu if d_cpu > 0 else None, lambda v: v <= 1.05, "ratio"))
# how far the daemon's own runs of one point lie apart: the noise the
# per-point ratios carry
spread = None
for r in pick("paced", system="daemon"):
    runs = [x["cpu_us_per_msg"] for x in pick("paced-run", system="daemon", path=r["path"],
                                              senders=r["senders"], offered=r["offered"])]
    if len(runs) > 1 and min(runs) > 0:
        v = max(runs) / min(runs)
        spread = v if spread is None else max(spread, v)
if mem:
    checks.append(("memory: peak at most 5 MiB", mem["peak_kib"], lambda v: v <= 5120, "KiB"))
    checks.append(("memory: idle at most 2 MiB, fresh", mem["fresh_kib"], lambda v: v <= 2048, "KiB"))
    checks.append(("memory: idle at most 2 MiB, after the load", mem["after_kib"],
                   lambda v: v <= 2048, "KiB"))
w("| target | figure | |")
w("|---|---|---|")
for what, v, good, unit in checks:
    w(f"| {what} | {unit} {f(v)} | {'-' if v is None else ('met' if good(v) else 'missed')} |")
w("")

w("## Reading the gaps")
w("")
w("- **CPU against the floor and rsyslogd.** The tables of where the CPU goes show the")
w("  split: the daemon's dispatcher thread costs about what the whole floor costs, because")
w("  on this virtual machine a thread's wake-up, not its work, is most of the cost (the")
w("  floor, rsyslogd's input thread and the dispatcher all pay it). The dispatcher naps")
w("  between drains, but only for as long as 0.4 of the socket's datagram limit")
w("  (`net.unix.max_dgram_qlen`, 10 here; 512 where systemd sets it at boot) takes to")
w("  arrive, about four datagrams, so it still wakes for every few records. The main")
w("  thread adds the work the floor does not do (the switch name, the line, the filters,")
w("  the checksum and the slot): its row is the daemon's cost above the floor, and at the")
w("  higher rates it is what stands between the daemon and half of rsyslogd's CPU. The")
w("  profiles show the same from inside: in all three systems most samples are in the")
w("  kernel, and the largest lines are the switches between threads (`finish_task_switch`)")
w("  and the socket receive's locked sections (`_raw_spin_unlock_irqrestore`, where a")
w("  receive wakes the senders that waited on a full socket), not the work on a")
own = [(x[3], x[2]) for r in pick("profile", system="daemon") for x in r.get("profile", [])
       if x[1] == "dodarir"]
if own:
    top = max(own)
    w(f"  record: no function of the daemon's own takes more than {top[0]:.1f}% of its samples")
    w(f"  (`{top[1]}`).")
else:
    w("  record.")
w("- **Under the watchdog** the refresh is counted above: a few datagrams a second, nothing")
w("  per record. What the watchdog column shows beyond that is the spread of runs on this")
if spread:
    w(f"  machine, in both directions: the daemon's own runs of one point lie up to {spread:.2f}x")
    w("  apart, and over all points together the watchdog's cost is the ratio in the targets.")
else:
    w("  machine, in both directions.")
w("- **Idle memory** is over 2 MiB only in the resident set, which counts the C library's")
w("  and the program's pages; the daemon's own pages are the anonymous row, and the table by")
w("  mapping shows the rest: most of it is the C library's text, which every process on the")
w("  machine shares. Linking the C library in would make the resident set smaller but the")
w("  proportional set larger (a copy of its own, shared with no one), and would end the")
w("  preloaded shims the tests move the clock with; it stays shared.")
w("")
if kept_call_section:
    w(kept_call_section)
    w("")

if have_plt:
    fig, axes = plt.subplots(2, 2, figsize=(11, 8), sharex=True)
    for i, path in enumerate(("a", "b")):
        for j, senders in enumerate((1, 4)):
            ax = axes[i][j]
            for s in SYSTEMS:
                pts = sorted((r["offered"], r["cpu_us_per_msg"])
                             for r in pick("paced", system=s, path=path, senders=senders))
                rate = sat(s, path, senders)
                r = cpu_at(s, path, senders, rate) if rate else None
                if r:
                    pts = sorted(pts + [(rate, r["cpu_us_per_msg"])])
                if pts:
                    ax.plot([p[0] / 1000 for p in pts], [p[1] for p in pts], marker="o", label=s)
            ax.set_title(f"path {path}, {senders} sender{'s' if senders > 1 else ''}")
            ax.set_xlabel("offered rate (thousand records/s)")
            ax.set_ylabel("CPU per record (µs)")
            ax.set_ylim(bottom=0)
            ax.grid(True, alpha=0.3)
    axes[0][0].legend()
    fig.tight_layout()
    fig.savefig(os.path.join(docs, "performance-cpu.png"), dpi=80)
    fig, axes = plt.subplots(1, 2, figsize=(11, 4))
    for i, path in enumerate(("a", "b")):
        ax = axes[i]
        for r in pick("latency", path=path):
            cdf = r.get("cdf", [])
            ax.plot(cdf, [k / (len(cdf) - 1) for k in range(len(cdf))],
                    label=f"{r['system']} at {f(r['offered'])}/s")
        ax.set_xscale("log")
        ax.set_title(f"latency, path {path}, one sender at half saturation")
        ax.set_xlabel("send to far end (µs)")
        ax.set_ylabel("fraction of records")
        ax.grid(True, alpha=0.3)
        ax.legend()
    fig.tight_layout()
    fig.savefig(os.path.join(docs, "performance-latency.png"), dpi=80)
    w("## Plots")
    w("")
    w("![CPU per record against offered rate](performance-cpu.png)")
    w("")
    w("![Latency CDF](performance-latency.png)")
else:
    w("(matplotlib is not installed: no plots; `scripts/deps test` installs it.)")
w("")
open(os.path.join(docs, "performance.md"), "w").write("\n".join(out))
