#!/usr/bin/env bash
# compare_rsyslog.sh - runs bench/delivery_bench once and prints, per path and
# sender count, the daemon's rates and CPU per message beside rsyslogd's and
# the bare loop's, with the ratios the delivery targets are stated in.
# Usage: bench/compare_rsyslog.sh [BUILD_DIR]   (default build/release)
# Extra benchmark options can be passed in BENCH_ARGS; DODARIR_BENCH_N is
# honoured. Needs python3.
set -euo pipefail
case "${1:-}" in
  -h|--help) sed -n '2,7s/^# \{0,1\}//p' "$0"; exit 0 ;;
esac
build=${1:-build/release}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bench/delivery_bench" --benchmark_format=json ${BENCH_ARGS:-} >"$out"
python3 - "$out" <<'PY'
import json, sys
runs = {b["name"].split("/iterations")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def get(name, key):
    b = runs.get(name)
    return None if b is None or "error_message" in b else b.get(key)
def fmt(v, unit=""):
    return "-" if v is None else (f"{v:,.0f}{unit}" if v >= 100 else f"{v:.2f}{unit}")
def ratio(a, b):
    return "-" if a is None or b in (None, 0) else f"{a / b:.2f}"
paths = {0: "a", 1: "b", 2: "c"}
print(f"{'path':4} {'P':>2} | {'daemon flat':>12} {'sustained':>10} {'cpu/msg':>8} | "
      f"{'rsyslogd':>9} {'cpu/msg':>8} | {'bare':>9} {'cpu/msg':>8} | {'sust/rs':>7} {'cpu/rs':>6}")
for p, pn in paths.items():
    for senders in (1, 4):
        d = f"BM_Daemon/{p}/{senders}"
        s = f"BM_DaemonSustained/{p}/{senders}"
        r = f"BM_Rsyslogd/{p}/{senders}"
        b = f"BM_BareLoop/{p}/{senders}"
        sr, sc = get(s, "msgs_per_s"), get(s, "cpu_us_per_msg")
        rr, rcpu = get(r, "msgs_per_s"), get(r, "cpu_us_per_msg")
        print(f"{pn:4} {senders:>2} | {fmt(get(d, 'msgs_per_s')):>12} {fmt(sr):>10} {fmt(sc, 'us'):>8} | "
              f"{fmt(rr):>9} {fmt(rcpu, 'us'):>8} | {fmt(get(b, 'msgs_per_s')):>9} "
              f"{fmt(get(b, 'cpu_us_per_msg'), 'us'):>8} | {ratio(sr, rr):>7} {ratio(sc, rcpu):>6}")
print()
print("latency at half the sustained rate of b/1:",
      fmt(get("BM_Latency", "p50_us"), " us"), "median,", fmt(get("BM_Latency", "p99_us"), " us"), "p99",
      "at", fmt(get("BM_Latency", "rate_per_s"), "/s"))
print("daemon RSS: idle", fmt(get("BM_Memory", "idle_rss_kib"), " KiB"), ", peak over 1M messages",
      fmt(get("BM_Memory", "peak_rss_kib"), " KiB"), "; rsyslogd peak (a/1)",
      fmt(get("BM_Rsyslogd/0/1", "peak_rss_kib"), " KiB"))
for name, b in sorted(runs.items()):
    if "missing" in b and b["missing"] != 0:
        print(f"WARNING {name}: {b['missing']:.0f} missing")
PY
