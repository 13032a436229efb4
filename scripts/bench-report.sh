#!/usr/bin/env bash
# Turns the results of the last `make bench` into one Markdown report,
# bench/report.md: first every ratio (a figure measured against a reference
# in the same run), then every case with its time per iteration and counters.
#
# Each benchmark writes <build>/bench-results/<name>.json in Google
# Benchmark's JSON form ({"context": {...}, "benchmarks": [{"name", "real_time",
# "time_unit", "label", <counters>...}]}); a counter is a ratio when its name holds
# "ratio" or "_vs_" (throughput_vs_ref) or starts with "of_" (of_budget).
#
# usage: scripts/bench-report.sh [BUILD_DIR] [OUTPUT]
set -euo pipefail
build=${1:-build}
out=${2:-bench/report.md}
mkdir -p "$(dirname "$out")"
/usr/bin/python3 - "$build/bench-results" "$out" <<'PY'
import datetime
import glob
import json
import os
import sys

src, out = sys.argv[1], sys.argv[2]
SKIP = {"family_index", "per_family_instance_index", "repetitions", "repetition_index", "threads",
        "iterations", "real_time", "cpu_time"}


def is_ratio(name):
    return "ratio" in name or "_vs_" in name or name.startswith("of_")


def number(v):
    return f"{v:.3g}" if abs(v) < 1000 else f"{v:,.0f}"


ratios, cases, context, broken = [], [], None, []
for path in sorted(glob.glob(os.path.join(src, "*.json"))):
    exe = os.path.basename(path)[:-5]
    try:
        with open(path) as f:
            data = json.load(f)
    except (OSError, ValueError) as e:
        broken.append(f"{exe}: {e}")
        continue
    context = context or data.get("context")
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        if "error_message" in b:
            broken.append(f"{exe} {b['name']}: {b['error_message']}")
            continue
        counters = {k: v for k, v in b.items() if isinstance(v, (int, float)) and not isinstance(v, bool)
                    and k not in SKIP}
        for k, v in counters.items():
            if is_ratio(k):
                ratios.append((exe, b["name"], k, number(v)))
        others = ", ".join(f"{k} {number(v)}" for k, v in counters.items() if not is_ratio(k)) or "-"
        if b.get("label"):
            others += f" ({b['label']})"
        time = f'{number(b["real_time"])} {b.get("time_unit", "ns")}' if "real_time" in b else "-"
        cases.append((exe, b["name"], time, others))

with open(out, "w") as f:
    f.write("# Benchmark report\n\n")
    f.write(f"Generated {datetime.datetime.now().isoformat(timespec='seconds')} from {len(cases)} cases. "
            "A ratio compares a figure with a reference measured in the same run.\n")
    if context:
        f.write(f"\nMachine: {context.get('num_cpus', '?')} CPUs at {context.get('mhz_per_cpu', '?')} MHz.\n")
    f.write("\n## Ratios\n\n| benchmark | case | ratio | value |\n|---|---|---|---|\n")
    for r in ratios:
        f.write("| " + " | ".join(r) + " |\n")
    f.write("\n## Every case\n\n| benchmark | case | time/iter | counters |\n|---|---|---|---|\n")
    for c in cases:
        f.write("| " + " | ".join(c) + " |\n")
    if broken:
        f.write("\n## Not reported\n\n" + "".join(f"- {b}\n" for b in broken))
print(f"wrote {out}: {len(ratios)} ratios, {len(cases)} cases" + (f", {len(broken)} not reported" if broken else ""))
PY
