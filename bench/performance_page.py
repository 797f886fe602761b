#!/usr/bin/env python3
# performance_page.py - turns compare_bench's JSON lines into
# docs/performance.md and its plots (PNG, with matplotlib when installed).
# Usage: bench/performance_page.py RESULTS.jsonl DOCS_DIR COMMAND LOADAVG [MINUTES [LOADAVG_END]]
import json, os, sys

results_file, docs, command, loadavg = sys.argv[1:5]
minutes = sys.argv[5] if len(sys.argv) > 5 else None
loadavg_end = sys.argv[6] if len(sys.argv) > 6 else None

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
SYSTEMS = ["daemon", "daemon+watchdog", "rsyslogd", "floor", "batching-floor"]
present = {r.get("system") for r in rows}
SYSTEMS = [s for s in SYSTEMS if s in present]
FLOORS = [s for s in ("floor", "batching-floor") if s in SYSTEMS]
QLENS = sorted({r["qlen"] for r in rows if r["kind"] == "paced"})
SENDERS = sorted({r["senders"] for r in rows if r["kind"] == "paced"})
LOW = (100, 1000)
machine_qlen = setup.get("machine_qlen")


def pick(kind, **kw):
    return [r for r in rows if r["kind"] == kind and all(r.get(k) == v for k, v in kw.items())]


def one(kind, **kw):
    found = pick(kind, **kw)
    return found[-1] if found else None


def f(v, digits=2):
    if v is None:
        return "-"
    if isinstance(v, int):
        return f"{v:,}"
    return f"{v:,.0f}" if abs(v) >= 1000 else f"{v:.{digits}f}"


def ratio(a, b):
    return None if a is None or not b else a / b


def paced(system, path, senders, qlen, rate):
    return one("paced", system=system, path=path, senders=senders, qlen=qlen, offered=rate)


def cpu(system, path, senders, qlen, rate):
    r = paced(system, path, senders, qlen, rate)
    return r["cpu_us_per_msg"] if r else None


def cheaper_floor(path, senders, qlen, rate):
    vals = [(cpu(s, path, senders, qlen, rate), s) for s in FLOORS]
    vals = [v for v in vals if v[0] is not None]
    return min(vals) if vals else (None, None)


def whole(r):
    """The run took everything offered: no drop, nothing missing, at rate."""
    return (r is not None and r["dropped"] == 0 and r["missing"] == 0
            and r["delivered_per_s"] >= 0.95 * r["offered"])


def sat(system, path, senders, qlen):
    return one("saturation", system=system, path=path, senders=senders, qlen=qlen)


def sat_cell(s):
    if s is None:
        return "-"
    if not s["rate"]:
        return "no rate passed"
    return ("≥ " if s.get("capped") else "") + f(s["rate"])


def qlen_name(q):
    return f"qlen {q}" + (" (this machine's)" if q == machine_qlen else " (own namespace)")


out = []
w = out.append
w("# Delivery performance")
w("")
w("Written by `" + command + "`; do not edit by hand. The daemon, rsyslogd (Unix datagram")
w("input, rate limiting off, to a file; path b also forwarding to a Unix socket drained at")
w("once) and two floors, each run pinned to " + str(setup.get("sys_cores", "?")) + " cores of")
w("their own: the *floor* is one thread doing a receive and a write per record (path b: and")
w("one datagram sent); the *batching floor* is the cheapest one-thread form of the daemon's")
w("intake, up to 32 datagrams per `recvmmsg` (the first waited for), one write per call, and")
w("the daemon's nap rule: after a drain, nap for the time 0.4 of the datagram limit takes to")
w("arrive at the smoothed time between arrivals, at most the latency budget (150 µs), only")
w("when that is 25 µs or more and a further datagram is due within it, and not after a drain")
w("that found half the limit. Ratios against \"the cheaper floor\" take whichever of the two")
w("costs less at that point. The sender processes (paced by sleeping until each record is due,")
w("taking turns so that together they offer evenly spaced records) and the far-end readers")
w("run on other cores. Path a: flash log only. Path b: flash log and syslog.")
w("")
w("Every record is counted and timed at the far end: the flash log read back through its")
w("slot layout, rsyslogd's file and the floors' files read as they grow, the syslog sockets")
w("drained at once; each reader looks again every 10 µs while nothing is new, so a latency")
w("carries up to that much of the reader's own. Latency is send to the far end. Drops are")
w("those the overload notices report. CPU is each system's own (all its threads, from")
w("`/proc/PID/task/*/schedstat`) over the same window for every system, from just before")
w("the first send to 100 ms after the last record arrived, divided by the records")
w("delivered. Each paced figure is the median (by CPU) of")
w(f"{setup.get('repeat', 1)} run(s), the systems taking turns in every round; its latency")
w("figures are that run's.")
w("")
w("Saturation is the highest offered rate delivered whole (no drop, nothing missing, at least")
w("95% of the offered rate), searched in 5% steps up from the flat-out figure until a step")
w("fails, or down until one passes; a search that stopped at its step limit while still")
w("passing is written \"≥\". Each search says how busy its busiest sender was (its own CPU")
w("over the time it sent) at the rate found: near 100% the sender, not the system, is the")
w("limit.")
w("")
w("`net.unix.max_dgram_qlen` (the datagrams a Unix socket queues before senders wait) is")
w(f"{machine_qlen} on this machine, the kernel's default; a Debian system booted with")
w("systemd has 512, which systemd's sysctl defaults set at boot. The limit is per network")
w("namespace: each limit that is not the machine's runs in a private one (`unshare -n`).")
w("Path b and the profiles run at the first limit only.")
w("")
load = f"load average {loadavg} at the start"
if loadavg_end:
    load += f", {loadavg_end} at the end"
w(f"This run: {'quick mode, short runs' if setup.get('quick') else 'full run'}"
  f"{f', {minutes} minutes' if minutes else ''}; {setup.get('cpus', '?')} CPUs, {load}")
w("(other work shares the machine, so single figures move by tens of percent; compare within")
w("one run).")
w("")

# ---- targets -------------------------------------------------------------------
checks = []  # (target, setting, figure text, met?)


def worst(vals):
    vals = [v for v in vals if v[0] is not None]
    return max(vals) if vals else (None, None)


for q in QLENS:
    for senders in SENDERS:
        rates = sorted({r["offered"] for r in pick("paced", path="a", senders=senders, qlen=q)})
        v, at = worst([(ratio(cpu("daemon", "a", senders, q, r), cpu("rsyslogd", "a", senders, q, r)), r)
                       for r in rates if r in LOW])
        checks.append(("CPU per message at 100/s and 1k/s ≤ 0.8× rsyslogd's",
                       f"{qlen_name(q)}, {senders} sender(s)",
                       v, at, lambda v: v <= 0.8))
        mid = [r for r in rates if 10000 <= r <= 150000]
        v, at = worst([(ratio(cpu("daemon", "a", senders, q, r), cheaper_floor("a", senders, q, r)[0]), r)
                       for r in mid])
        checks.append(("CPU per message at 10k–150k/s ≤ 1.2× the cheaper floor's",
                       f"{qlen_name(q)}, {senders} sender(s)", v, at, lambda v: v <= 1.2))
        v, at = worst([(ratio(cpu("daemon", "a", senders, q, r), cpu("rsyslogd", "a", senders, q, r)), r)
                       for r in mid])
        checks.append(("CPU per message at 10k–150k/s ≤ 0.5× rsyslogd's",
                       f"{qlen_name(q)}, {senders} sender(s)", v, at, lambda v: v <= 0.5))
for q in QLENS:
    lat = [(r.get("p50_us"), r.get("p99_us"), r["offered"], r["senders"])
           for r in pick("paced", system="daemon", path="a", qlen=q) if r["offered"] <= 150000]
    if lat:
        p50 = max(lat, key=lambda x: x[0] or 0)
        p99 = max(lat, key=lambda x: x[1] or 0)
        checks.append(("latency p50 ≤ 100 µs at every offered rate up to 150k/s (µs)",
                       f"{qlen_name(q)}, 1 and 4 senders", p50[0],
                       f"{f(p50[2])}/s, {p50[3]} sender(s)", lambda v: v <= 100))
        checks.append(("latency p99 ≤ 300 µs at every offered rate up to 150k/s (µs)",
                       f"{qlen_name(q)}, 1 and 4 senders", p99[1],
                       f"{f(p99[2])}/s, {p99[3]} sender(s)", lambda v: v <= 300))
for q in QLENS:
    d, fl = sat("daemon", "a", 4, q), sat("floor", "a", 4, q)
    if d and fl:
        checks.append(("saturation with 4 senders ≥ the plain floor's (ratio)", qlen_name(q),
                       ratio(d["rate"], fl["rate"]), f"{sat_cell(d)} against {sat_cell(fl)}",
                       lambda v: v >= 1))
        # no drop below it: every run of the daemon offered less than the
        # floor's saturation rate took everything
        below = [r for r in rows if r.get("system") == "daemon" and r.get("path") == "a"
                 and r.get("qlen") == q and r["kind"] in ("paced-run", "search", "budget")
                 and 0 < r["offered"] < fl["rate"]]
        dropped = [r for r in below if r["dropped"] or r["missing"]]
        checks.append(("no drop below the plain floor's saturation (runs that dropped)",
                       qlen_name(q), len(dropped),
                       f"of {len(below)} runs" + (f", first at {f(dropped[0]['offered'])}/s" if dropped else ""),
                       lambda v: v == 0))
mem = one("memory")
if mem:
    checks.append(("private dirty memory ≤ 256 KiB after 10⁶ messages (KiB)", f"after {mem['n']:,}",
                   mem.get("after_private_dirty_kib"), "", lambda v: v <= 256))
    checks.append(("peak resident set ≤ 4 MiB (KiB)", f"over {mem['n']:,}", mem["peak_kib"], "",
                   lambda v: v <= 4096))

w("## Targets in this run")
w("")
w("Path a (flash log), default settings, figures of this run.")
w("")
w("| target | setting | figure | where | |")
w("|---|---|---|---|---|")
for what, where, v, at, good in checks:
    at_txt = f"{f(at)}/s" if isinstance(at, (int, float)) else (at or "")
    w(f"| {what} | {where} | {f(v)} | {at_txt} | {'-' if v is None else ('met' if good(v) else '**missed**')} |")
w("")

# ---- CPU tables ------------------------------------------------------------------
for path in ("a", "b"):
    for q in QLENS:
        for senders in SENDERS:
            rates = sorted({r["offered"] for r in pick("paced", path=path, senders=senders, qlen=q)})
            if not rates:
                continue
            w(f"## Path {path}, {qlen_name(q)}, {senders} sender{'s' if senders > 1 else ''}: "
              "CPU per message (µs)")
            w("")
            w("| offered /s | " + " | ".join(SYSTEMS) + " | daemon/cheaper floor | daemon/rsyslogd |")
            w("|---" * (len(SYSTEMS) + 3) + "|")
            for rate in rates:
                cells = []
                for s in SYSTEMS:
                    r = paced(s, path, senders, q, rate)
                    note = ""
                    if r and not whole(r):
                        note = (f" ({f(r['delivered_per_s'])}/s, {r['dropped']} dropped,"
                                f" {r['missing']} missing)")
                    cells.append((f(r["cpu_us_per_msg"]) if r else "-") + note)
                cf, which = cheaper_floor(path, senders, q, rate)
                d = cpu("daemon", path, senders, q, rate)
                w(f"| {f(rate)} | " + " | ".join(cells) +
                  f" | {f(ratio(d, cf))}{' (' + which + ')' if which else ''}"
                  f" | {f(ratio(d, cpu('rsyslogd', path, senders, q, rate)))} |")
            w("")
            w(f"Latency, send to the far end, p50 / p99 / p99.9 (µs):")
            w("")
            w("| offered /s | " + " | ".join(SYSTEMS) + " |")
            w("|---" * (len(SYSTEMS) + 1) + "|")
            for rate in rates:
                cells = []
                for s in SYSTEMS:
                    r = paced(s, path, senders, q, rate)
                    cells.append(f"{f(r.get('p50_us'), 0)} / {f(r.get('p99_us'), 0)} / "
                                 f"{f(r.get('p999_us'), 0)}" if r and "p50_us" in r else "-")
                w(f"| {f(rate)} | " + " | ".join(cells) + " |")
            w("")

# ---- saturation ------------------------------------------------------------------
sats = pick("saturation")
if sats:
    w("## Saturation (records per second delivered whole)")
    w("")
    w("In brackets the busiest sender's own CPU over its sending time at the rate found.")
    w("")
    w("| path | limit | senders | " + " | ".join(s for s in SYSTEMS if s != "daemon+watchdog") +
      " | daemon/floor | daemon/rsyslogd |")
    n_sys = len([s for s in SYSTEMS if s != "daemon+watchdog"])
    w("|---" * (n_sys + 5) + "|")
    for path in ("a", "b"):
        for q in QLENS:
            for senders in SENDERS:
                s = {x: sat(x, path, senders, q) for x in SYSTEMS if x != "daemon+watchdog"}
                if all(v is None for v in s.values()):
                    continue
                cells = [sat_cell(v) + (f" ({100 * v['sender_busy']:.0f}%)" if v and v["rate"] else "")
                         for v in s.values()]
                rate = lambda x: s[x]["rate"] if s.get(x) else None
                w(f"| {path} | {q} | {senders} | " + " | ".join(cells) +
                  f" | {f(ratio(rate('daemon'), rate('floor')))}"
                  f" | {f(ratio(rate('daemon'), rate('rsyslogd')))} |")
    w("")
    busy = [v for v in sats if v["rate"] and v["senders"] > 1]
    if busy:
        top = max(v["sender_busy"] for v in busy)
        w(f"With more than one sender the busiest sender was at most {100 * top:.0f}% busy at the")
        w("rates found, so there the senders had room and the system set the limit; with one")
        w("sender, a figure near 100% means the sender set it.")
        w("")

# ---- latency budget ----------------------------------------------------------------
budget = pick("budget")
if budget:
    env = setup.get("budget_env", "")
    w(f"## The latency budget (`{env}`)")
    w("")
    w("The daemon alone, path a, one sender, each budget in the daemon's environment: CPU per")
    w("message against the 99th percentile (send to flash log); the default settings' figures")
    w("are the daemon's rows in the tables above.")
    w("")
    brates = sorted({r["offered"] for r in budget})
    w("| limit | budget µs | " + " | ".join(f"{f(r)}/s: CPU µs, p99 µs" for r in brates) + " |")
    w("|---" * (len(brates) + 2) + "|")
    for q in QLENS:
        for b in sorted({r["budget"] for r in budget}, key=lambda x: float(x)):
            cells = []
            for rate in brates:
                r = one("budget", qlen=q, budget=b, offered=rate)
                cells.append(f"{f(r['cpu_us_per_msg'])}, {f(r.get('p99_us'), 0)}" if r else "-")
            w(f"| {q} | {b} | " + " | ".join(cells) + " |")
    w("")

# ---- where the CPU goes ----------------------------------------------------------------


def threads_cell(r):
    t = (r or {}).get("threads", {})
    parts = [f"{n} {t[n][0]:.2f} ({t[n][1]:.3f})" for n in sorted(t) if t[n][0] > 0.0005]
    return ", ".join(parts) if parts else "-"


q0 = QLENS[0] if QLENS else None
w(f"## Where the CPU goes, path a, {qlen_name(q0)}, 1 sender")
w("")
w("Each thread's CPU per record delivered in µs, and in brackets how often per record it was")
w("put on a processor (each wake-up, or return after a preemption).")
w("")
w("| offered /s | " + " | ".join(SYSTEMS) + " |")
w("|---" * (len(SYSTEMS) + 1) + "|")
for r in pick("paced", system="daemon", path="a", senders=1, qlen=q0):
    w(f"| {f(r['offered'])} | " +
      " | ".join(threads_cell(paced(s, "a", 1, q0, r["offered"])) for s in SYSTEMS) + " |")
w("")

profiles = pick("profile")
if profiles:
    w("## Profiles (taken under the profiler)")
    w("")
    event = profiles[0].get("profile_event", "")
    w("Each system in a run of its own at a few paced points while `perf record` sampled it")
    w(f"(4,999 samples a second of CPU, all its threads, {qlen_name(q0)}). These figures are")
    w("taken under the profiler, which costs the sampled process too: its CPU per record here")
    w("is higher than in the tables above and is no figure to compare with them. Each line is")
    w("a thread and a function, its share of the samples; `finish_task_switch` is where the")
    w("kernel lands a thread it has just put on a processor, so its line is the cost of the")
    w("wake-ups. The kernel's and `finish_task_switch`'s shares add up the lines of 0.3% and")
    w("more.")
    if event.startswith("cpu-clock"):
        w("")
        w("This machine has no hardware counters, so perf samples on a timer (`cpu-clock`), and")
        w("time spent with interrupts off is counted at the line that turns them back on:")
        w("`finish_task_switch` carries the whole switch from one thread to another, and")
        w("`_raw_spin_unlock_irqrestore` the locked sections of the socket's receive.")
    w("")
    points = []
    for r in profiles:
        if (r["path"], r["senders"], r["offered"]) not in points:
            points.append((r["path"], r["senders"], r["offered"]))
    for path, senders, offered in points:
        runs = [r for r in profiles
                if (r["path"], r["senders"], r["offered"]) == (path, senders, offered)]
        w(f"### Path {path}, {senders} sender{'s' if senders > 1 else ''}, {f(offered)}/s, under the profiler")
        w("")
        w("| system | CPU per record under the profiler (µs) | in the kernel | in finish_task_switch |")
        w("|---|---|---|---|")
        for r in runs:
            prof = r.get("profile", [])
            c = r["cpu_us_per_msg"]
            kern = sum(x[3] for x in prof if x[1] == "[kernel.kallsyms]")
            fts = sum(x[3] for x in prof if x[2] == "finish_task_switch")
            w(f"| {r['system']} | {f(c)} | {kern:.0f}% | {fts:.0f}% |")
        w("")
        w("| system | thread | object | function | share of samples |")
        w("|---|---|---|---|---|")
        for r in runs:
            for x in r.get("profile", [])[:10]:
                thread = r["system"] if "floor" in r["system"] else x[0]
                w(f"| {r['system']} | {thread} | {x[1]} | `{x[2]}` | {x[3]:.1f}% |")
        w("")

# ---- the gaps, from this run's own figures -------------------------------------------


def wakeups(r):
    return sum(t[1] for t in (r or {}).get("threads", {}).values()) if r else None


w("## Reading the gaps")
w("")
for rate in LOW:
    d, rs = paced("daemon", "a", 1, q0, rate), paced("rsyslogd", "a", 1, q0, rate)
    if d and rs:
        w(f"- **At {f(rate)}/s** the daemon's threads were put on a processor {wakeups(d):.2f} times")
        w(f"  per record ({threads_cell(d)}), rsyslogd's {wakeups(rs):.2f}: far apart, each record")
        w("  costs what its wake-ups cost, so the CPU ratio follows the wake-up ratio.")
        prof = one("profile", system="daemon", path="a", senders=1, offered=rate)
        if prof and prof.get("profile"):
            top = ", ".join(f"{x[0]} `{x[2]}` {x[3]:.0f}%" for x in prof["profile"][:3])
            w(f"  Under the profiler at this rate its largest lines were {top}.")
lat_worst = max(pick("paced", system="daemon", path="a"), key=lambda r: r.get("p99_us", 0), default=None)
if lat_worst:
    w(f"- **Latency**: the daemon's worst p99 here was {f(lat_worst.get('p99_us'), 0)} µs at")
    w(f"  {f(lat_worst['offered'])}/s ({lat_worst['senders']} sender(s), qlen {lat_worst['qlen']}).")
    w("  A record that arrives while the intake or the main thread naps waits out the nap, and")
    w("  the load from other work on this machine adds the time a woken thread waits for a")
    w("  processor; the floors, which never hand a record to a second thread, show how much of")
    w("  it is the machine's.")
w("")

if mem:
    w("## Memory of the daemon (KiB)")
    w("")
    w(f"The daemon with its default flash-log ring, fresh, over a flood of {mem['n']:,} records")
    w("(path a, four senders of `dodarir-log flood`) and again once it is idle after it. Private")
    w("dirty is what the daemon alone has written (its heap, stacks, the flash log's pages it")
    w("holds): what it costs the machine beyond what it shares.")
    w("")
    w("| | fresh | peak | after the load |")
    w("|---|---|---|---|")
    w(f"| resident set | {mem['fresh_kib']} | {mem['peak_kib']} | {mem['after_kib']} |")
    if "fresh_private_dirty_kib" in mem:
        w(f"| private dirty | {mem['fresh_private_dirty_kib']} | | {mem['after_private_dirty_kib']} |")
    w(f"| the daemon's own (anonymous) pages | {mem['fresh_anon_kib']} | | {mem['after_anon_kib']} |")
    w(f"| proportional set (shared pages divided among their users) | {mem['fresh_pss_kib']} | | {mem['after_pss_kib']} |")
    if mem.get("fresh_by_mapping"):
        after = dict(mem.get("after_by_mapping", []))
        w("")
        w("Where the resident set is, by what is mapped:")
        w("")
        w("| mapping | fresh | after the load |")
        w("|---|---|---|")
        for name, kib in mem["fresh_by_mapping"]:
            if kib > 0 or after.get(name, 0) > 0:
                w(f"| `{name}` | {kib} | {after.get(name, '-')} |")
    w("")

if kept_call_section:
    w(kept_call_section)
    w("")

have_plt = True
try:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    have_plt = False

if have_plt and QLENS:
    nq, ns = len(QLENS), len(SENDERS)
    fig, axes = plt.subplots(nq, ns, figsize=(5.5 * ns, 4 * nq), squeeze=False)
    for i, q in enumerate(QLENS):
        for j, senders in enumerate(SENDERS):
            ax = axes[i][j]
            for s in SYSTEMS:
                pts = sorted((r["offered"], r["cpu_us_per_msg"])
                             for r in pick("paced", system=s, path="a", senders=senders, qlen=q))
                if pts:
                    ax.plot([p[0] for p in pts], [p[1] for p in pts], marker="o", label=s)
            ax.set_xscale("log")
            ax.set_yscale("log")
            ax.set_title(f"CPU, path a, qlen {q}, {senders} sender{'s' if senders > 1 else ''}")
            ax.set_xlabel("offered rate (records/s)")
            ax.set_ylabel("CPU per record (µs)")
            ax.grid(True, which="both", alpha=0.3)
    axes[0][0].legend()
    fig.tight_layout()
    fig.savefig(os.path.join(docs, "performance-cpu.png"), dpi=72)
    fig, axes = plt.subplots(nq, ns, figsize=(5.5 * ns, 4 * nq), squeeze=False)
    styles = {"p50_us": "-", "p99_us": "--", "p999_us": ":"}
    for i, q in enumerate(QLENS):
        for j, senders in enumerate(SENDERS):
            ax = axes[i][j]
            for k, s in enumerate(SYSTEMS):
                pts = sorted(pick("paced", system=s, path="a", senders=senders, qlen=q),
                             key=lambda r: r["offered"])
                for key, style in styles.items():
                    xs = [r["offered"] for r in pts if key in r]
                    ys = [r[key] for r in pts if key in r]
                    if xs:
                        ax.plot(xs, ys, style, marker=".", color=f"C{k}",
                                label=f"{s} {key[:-3]}" if j == 0 and i == 0 else None)
            ax.set_xscale("log")
            ax.set_yscale("log")
            ax.set_title(f"latency, path a, qlen {q}, {senders} sender{'s' if senders > 1 else ''}")
            ax.set_xlabel("offered rate (records/s)")
            ax.set_ylabel("send to far end (µs)")
            ax.grid(True, which="both", alpha=0.3)
    axes[0][0].legend(fontsize=7, ncol=2)
    fig.tight_layout()
    fig.savefig(os.path.join(docs, "performance-latency.png"), dpi=72)
    if budget:
        fig, axes = plt.subplots(1, len(QLENS), figsize=(5.5 * len(QLENS), 4), squeeze=False)
        for i, q in enumerate(QLENS):
            ax = axes[0][i]
            for k, rate in enumerate(sorted({r["offered"] for r in budget})):
                pts = sorted((float(r["budget"]), r.get("p99_us", 0), r["cpu_us_per_msg"])
                             for r in pick("budget", qlen=q, offered=rate))
                ax.plot([p[1] for p in pts], [p[2] for p in pts], marker="o", color=f"C{k}",
                        label=f"{f(rate)}/s")
                for b, x, y in pts:
                    ax.annotate(f"{b:g}", (x, y), fontsize=7)
            ax.set_xscale("log")
            ax.set_title(f"budget sweep, qlen {q} (labels: budget µs)")
            ax.set_xlabel("p99 send to flash log (µs)")
            ax.set_ylabel("CPU per record (µs)")
            ax.grid(True, which="both", alpha=0.3)
            ax.legend()
        fig.tight_layout()
        fig.savefig(os.path.join(docs, "performance-budget.png"), dpi=72)
    w("## Plots")
    w("")
    w("CPU per record and latency (p50 solid, p99 dashed, p99.9 dotted) against the offered")
    w("rate, path a:")
    w("")
    w("![CPU per record against offered rate](performance-cpu.png)")
    w("![Latency against offered rate](performance-latency.png)")
    if budget:
        w("")
        w("![CPU per record against p99 for each latency budget](performance-budget.png)")
elif not have_plt:
    w("(matplotlib is not installed: no plots; `scripts/deps test` installs it.)")
w("")
open(os.path.join(docs, "performance.md"), "w").write("\n".join(out))
