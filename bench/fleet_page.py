#!/usr/bin/env python3
"""Writes the figures section of docs/fleet.md and its plot from the JSON
lines that `tests/fleet/fleet.py figures` measured (bench/fleet-figures)."""
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

BEGIN = "<!-- figures: bench/fleet-figures writes from here -->"
END = "<!-- figures: to here -->"


def main(results, page, plot, machine):
    rows = [json.loads(l) for l in open(results) if l.strip()]
    ingest = sorted((r for r in rows if r["figure"] == "ingest"), key=lambda r: r["switches"])
    lat = [r for r in rows if r["figure"] == "latency"]
    part = [r for r in rows if r["figure"] == "partition"]
    procs = {r["program"]: r for r in rows if r["figure"] == "process"}

    fig, ax = plt.subplots(figsize=(6, 3.5))
    ax.plot([r["switches"] for r in ingest], [r["records_per_s"] for r in ingest], "o-")
    ax.set_xlabel("switches sending to one collector")
    ax.set_ylabel("records/s into PostgreSQL")
    ax.set_xscale("log", base=2)
    ax.set_xticks([r["switches"] for r in ingest], [str(r["switches"]) for r in ingest])
    ax.set_ylim(bottom=0)
    ax.grid(True, alpha=0.3)
    ax.set_title("One collector, each record acknowledged once stored", fontsize=10)
    fig.tight_layout()
    fig.savefig(plot, dpi=100)

    t = [BEGIN, "", "Measured by `bench/fleet-figures` (%s); the JSON lines are in "
         "[fleet-results.jsonl](fleet-results.jsonl)." % machine, ""]
    t += ["![ingest rate against fleet size](fleet-ingest.png)", "",
          "| Switches | Records/s into the database | Offered/s |", "|---|---|---|"]
    t += ["| %d | %.0f | %.0f |" % (r["switches"], r["records_per_s"], r["offered_per_s"]) for r in ingest]
    t.append("")
    for r in lat:
        t.append("Latency from the sender's time stamp to the row's `received`, at %.0f records/s from %d "
                 "switches (half the 32-switch rate): median %.1f ms, 99th percentile %.1f ms (%d records)."
                 % (r["records_per_s"], r["switches"], r["median_s"] * 1000, r["p99_s"] * 1000, r["records"]))
        t.append("")
    for r in part:
        last = r["disk_bytes"][-1] if r["disk_bytes"] else [0, 0, 0]
        t.append("Partition: %d switches cut off from both collectors for 30 s at %.1f records/s each: "
                 "%d records waited in their queues when it was lifted (%s bytes in their work directories: the "
                 "queue stays in memory below its high-water mark)."
                 % (r["switches_cut"], r["rate_per_switch"], last[2], last[1]))
        after = r.get("stored_after_heal") or []
        if r["drain_s"] is not None:
            t.append("Drained %.1f s after the cut was lifted." % r["drain_s"])
        elif len(after) > 2:
            first = next((x for x in after if x[1] > after[0][1]), None)
            live = r["rate_per_switch"] * r["switches_cut"]
            if first:
                span = after[-1][0] - first[0]
                rate = (after[-1][1] - first[1]) / span if span > 0 else 0
                left = last[0] * live + after[-1][0] * live - after[-1][1]
                t.append("Not drained within %.0f s after the cut was lifted: the first of their records "
                         "came %.0f s after it, then %.0f records/s arrived from the %d switches (their live "
                         "load is %.0f/s); the queues grew through the pause, and %.0f records still waited "
                         "at the end."
                         % (after[-1][0], first[0], rate, r["switches_cut"], live, left))
            else:
                t.append("Not one of their records arrived within %.0f s after the cut was lifted."
                         % after[-1][0])
        t.append("")
    if procs:
        t += ["| On one switch, at %.1f records/s | CPU (%% of a core) | Resident memory |"
              % next(iter(procs.values()))["rate_per_switch"], "|---|---|---|"]
        for name in ("dodarir", "rsyslogd"):
            if name in procs:
                t.append("| %s | %.2f | %d KiB |" % (name, procs[name]["cpu_percent"], procs[name]["rss_kib"]))
        t.append("")
    t.append(END)
    text = open(page).read() if page and __import__("os").path.exists(page) else "# Fleet collection\n"
    if BEGIN in text and END in text:
        a, rest = text.split(BEGIN, 1)
        text = a + "\n".join(t) + rest.split(END, 1)[1]
    else:
        text = text.rstrip("\n") + "\n\n## Figures\n\n" + "\n".join(t) + "\n"
    open(page, "w").write(text)


if __name__ == "__main__":
    main(*sys.argv[1:5])
