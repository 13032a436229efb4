#!/usr/bin/env bash
# Turns the JSON of every benchmark of the last `make bench` into one Markdown
# report, bench/report.md: each benchmark's ratio counters against the reference
# measured in the same run, and its time per iteration.
set -euo pipefail
build=${1:-build}
out=bench/report.md
/usr/bin/python3 - "$build/bench-results" "$out" <<'PY'
import json, os, sys, glob, datetime
src, out = sys.argv[1], sys.argv[2]
rows = []
for path in sorted(glob.glob(os.path.join(src, "*.json"))):
    with open(path) as f:
        data = json.load(f)
    exe = os.path.basename(path)[:-5]
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        extra = {k: v for k, v in b.items()
                 if isinstance(v, (int, float)) and k not in (
                     "family_index", "per_family_instance_index", "repetitions",
                     "repetition_index", "threads", "iterations", "real_time", "cpu_time")}
        ratios = ", ".join(f"{k} {v:.3g}" for k, v in extra.items() if "ratio" in k) or "-"
        others = ", ".join(f"{k} {v:.4g}" for k, v in extra.items() if "ratio" not in k) or "-"
        rows.append((exe, b["name"], f'{b["real_time"]:.4g} {b.get("time_unit","ns")}', ratios, others))
with open(out, "w") as f:
    f.write("# Benchmark report\n\n")
    f.write(f"Generated {datetime.datetime.now().isoformat(timespec='seconds')}. "
            "Ratios compare against a reference measured in the same run.\n\n")
    f.write("| benchmark | case | time/iter | ratios | counters |\n|---|---|---|---|---|\n")
    for r in rows:
        f.write("| " + " | ".join(r) + " |\n")
print(f"wrote {out} ({len(rows)} rows)")
PY
