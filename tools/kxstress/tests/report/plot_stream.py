#!/usr/bin/env python3
"""kxstress plot reads a series of any length once, in bounded memory: a
gzip series that holds more than 1 GiB of text (repeated gzip members, as
`cat a.gz b.gz` makes; a few tens of MB on disk) is plotted whole, every
sample counted, with the plot's peak memory far below the text's size.

    plot_stream.py KXSTRESS WORKDIR [sanitized]
"""
import gzip
import json
import os
import resource
import subprocess
import sys

kx, work = sys.argv[1], sys.argv[2]
if sys.argv[3:] == ["sanitized"]:
    print("skipped: a sanitizer's runtime holds freed memory, so the peak measures it, not the plot")
    sys.exit(77)
os.makedirs(work, exist_ok=True)
series, page = os.path.join(work, "long.jsonl.gz"), os.path.join(work, "long.html")
cpus = list(range(15))
head = {"schema": "kxstress-series", "version": 1, "command": "run", "host": "h", "started_at": "",
        "cpus": cpus, "clock_source": None, "sources": {}, "machine": {}, "sysfs_root": None}
block_lines = 1000
lines = []
for i in range(block_lines):
    row = [{"cpu": c, "temp_c": 50.0 + (i + c) % 9, "sensor": "Core %d" % c, "clock_mhz": 3000 + c,
            "results_per_s": 2.345e9 + 1e6 * c, "gb_per_s": None, "rounds": i, "passes": i, "wrong": 0,
            "mce": 0, "dfr": 0, "throttle": 0} for c in cpus]
    lines.append(json.dumps({"t": float(i + 1), "time": "2027-01-01T00:00:00.000Z", "clock_source": None,
                             "machine_events": {"mce": 0}, "cpus": row}))
block_text = ("\n".join(lines) + "\n").encode()
blocks = (1 << 30) // len(block_text) + 8  # just over 1 GiB of text
block = gzip.compress(block_text, compresslevel=6)
with open(series, "wb") as f:
    f.write(gzip.compress((json.dumps(head) + "\n").encode()))
    for _ in range(blocks):
        f.write(block)
text_bytes = blocks * len(block_text)
print("series: %.2f GiB of text in %.1f MB of gzip" % (text_bytes / 2**30, os.path.getsize(series) / 1e6))
r = subprocess.run([kx, "plot", series, "-o", page], capture_output=True, text=True, timeout=600)
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
print("plot: exit %d, peak %.0f MB; %s" % (r.returncode, peak / 1e6, (r.stdout + r.stderr).strip()[-300:]))
failures = []
if r.returncode != 0:
    failures.append("plot failed")
else:
    html = open(page).read()
    want = "%d samples over" % (blocks * block_lines)
    if want not in html:
        failures.append("the page does not count every sample (%s)" % want)
if text_bytes <= 1 << 30:
    failures.append("the series is not over 1 GiB")
if peak > 256 << 20:
    failures.append("peak memory %d MB: the series was held, not streamed" % (peak >> 20))
for f in failures:
    print("FAIL:", f)
os.remove(series)
sys.exit(1 if failures else 0)
