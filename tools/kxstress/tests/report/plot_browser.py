#!/usr/bin/env python3
"""kxstress plot in a real browser: headless Chromium loads the page from a
file; the plots' elements and the verdict cells are read back from the DOM it
built, and a screenshot is taken (kept in OUTDIR for a person to look at).

    plot_browser.py KXSTRESS OUTDIR

1. A small series and screen report written here, whose every value is known:
   the curves (one per CPU with values, none for a CPU without a sensor,
   higher temperature drawn higher), the verdict of each core (passed, wrong
   answer, suspect, not screened), the hardware error on its CPU, the
   machine's identity, a hostile host name shown as text, and nothing that
   loads from anywhere.
2. A real run's series and report, plotted and loaded the same way.
3. 256 CPUs from a gzip series: each metric a heat map (a row per CPU) with
   the outlying CPU named, beside its band; the wrong answer, crash, hang,
   throttle and machine check marked at their times; the throughput axis
   from zero; BLINDED said on the page.

Chromium runs with a fresh profile and no network features, bounded in time,
and is stopped by its own process group, pass or fail. Exit 77 (skipped)
when Chromium is not installed.
"""
import html.parser
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile

kx, outdir = sys.argv[1], sys.argv[2]
os.makedirs(outdir, exist_ok=True)
browser = next((b for b in ("/usr/lib/chromium/chromium", shutil.which("chromium") or "",
                            shutil.which("chromium-browser") or "") if b and os.access(b, os.X_OK)), None)
if browser is None:
    print("SKIP: chromium is not installed (apt-get install chromium); the plot page was not tested in a browser")
    sys.exit(77)

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def chromium(args, timeout=90):
    """Runs Chromium headless on a fresh profile; returns its stdout."""
    profile = tempfile.mkdtemp(prefix="kx-chromium-")
    cmd = [browser, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--disable-quic", "--disable-extensions",
           "--user-data-dir=" + profile]
    if os.geteuid() == 0:
        cmd.append("--no-sandbox")  # Chromium refuses to run as root with its sandbox
    p = subprocess.Popen(cmd + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        out, err = b"", b"timed out"
        check(False, "chromium did not finish within %d s: %s" % (timeout, args))
    finally:
        try:
            os.killpg(p.pid, signal.SIGKILL)  # its own group: the browser and the helpers it started
        except ProcessLookupError:
            pass
        p.wait()
        shutil.rmtree(profile, ignore_errors=True)
    if p.returncode not in (0, -signal.SIGKILL):
        print(err.decode(errors="replace")[-2000:])
    return out.decode(errors="replace")


class Dom(html.parser.HTMLParser):
    """The elements of a serialised DOM, each with its attributes, parent ids and text."""

    def __init__(self):
        super().__init__()
        self.elements, self.stack = [], []

    def handle_starttag(self, tag, attrs):
        e = {"tag": tag, "attrs": dict(attrs), "text": "", "ancestors": [x["attrs"].get("id") for x in self.stack]}
        self.elements.append(e)
        if tag not in ("br", "meta", "line", "circle", "img", "input", "link"):
            self.stack.append(e)

    def handle_endtag(self, tag):
        for i in range(len(self.stack) - 1, -1, -1):
            if self.stack[i]["tag"] == tag:
                del self.stack[i:]
                break

    def handle_data(self, data):
        for e in self.stack:
            e["text"] += data

    def find(self, tag=None, inside=None, **attrs):
        return [e for e in self.elements if (tag is None or e["tag"] == tag) and
                (inside is None or inside in e["ancestors"]) and
                all(e["attrs"].get(k.replace("_", "-")) == v for k, v in attrs.items())]


def load(page):
    dom = Dom()
    dom.feed(chromium(["--dump-dom", "file://" + os.path.abspath(page)]))
    return dom


def screenshot(page, png, height):
    chromium(["--hide-scrollbars", "--window-size=1100,%d" % height, "--screenshot=" + png,
              "file://" + os.path.abspath(page)])
    data = open(png, "rb").read() if os.path.exists(png) else b""
    check(data[:8] == b"\x89PNG\r\n\x1a\n", "no PNG screenshot at " + png)
    if data[:8] == b"\x89PNG\r\n\x1a\n":
        w, h = struct.unpack(">II", data[16:24])
        check((w, h) == (1100, height) and len(data) > 20000, "screenshot %dx%d, %d bytes" % (w, h, len(data)))


def plot(*args):
    r = subprocess.run([kx, "plot", *args], capture_output=True, text=True, timeout=60)
    check(r.returncode == 0, "kxstress plot %s: exit %d: %s" % (args, r.returncode, r.stderr))


work = tempfile.mkdtemp(prefix="kx-plot-")
try:
    # 1. The fixture: CPUs 0..4 on cores 0, 1 (CPUs 1, 3), 2 and 3 of package 0.
    host = 'node<script>alert("x")</script>&7'
    cpus = [{"cpu": c, "package": 0, "core": k, "smt_sibling": 0, "core_type": ""}
            for c, k in ((0, 0), (1, 1), (2, 2), (3, 1), (4, 3))]
    machine = {"processor": "Test CPU 9000", "cpu": {"vendor": "GenuineTest", "family": 6, "model": 85,
                                                      "stepping": 7, "microcode": "0x5003604"},
               "dmi": {"vendor": "Board Co", "product": "B-1", "serial": "SN123"},
               "logical_cpus": 5, "cores": 4, "packages": 1, "cpus": cpus}
    run_cpus = [0, 1, 2, 3]
    head = {"schema": "kxstress-series", "version": 1, "command": "screen", "host": host,
            "started_at": "2026-12-31T10:00:00.000Z", "cpus": run_cpus, "clock_source": "aperf_mperf",
            "sources": {"hwmon": True}, "machine": machine}
    temps = {0: 50.0, 1: 70.0, 2: None, 3: 70.0}  # CPU 2 has no sensor
    lines = [json.dumps(head)]
    samples = 10
    for i in range(samples):
        row = []
        for c in run_cpus:
            row.append({"cpu": c, "temp_c": temps[c], "sensor": None if temps[c] is None else "Core %d" % c,
                        "clock_mhz": 3000.0 + 100 * c, "results_per_s": 2e9 + 1e8 * c if i % 2 else None,
                        "gb_per_s": None, "rounds": None, "passes": i, "wrong": 0, "mce": 0, "dfr": None,
                        "throttle": None})
        lines.append(json.dumps({"t": float(i + 1), "time": "2026-12-31T10:00:%02d.000Z" % (i + 1),
                                 "clock_source": "aperf_mperf", "cpus": row}))
    series = os.path.join(work, "s.jsonl")
    # The last line cut short, as a kill can leave it: ignored.
    open(series, "w").write("\n".join(lines) + '\n{"t": 11.0, "cpus": [{"cpu"')
    report = {"schema": "kxstress-report", "version": 2, "command": "screen", "passed": False, "exit_code": 1,
              "verdict": "FAILED", "host": {"hostname": host, "kernel": "6.1.0", "os": "Debian 12"},
              "started_at": "2026-12-31T10:00:00.000Z", "ended_at": "2026-12-31T10:00:11.000Z",
              "tool_version": "1.0.0", "build_id": "abc", "machine": machine,
              "cores": [{"package": 0, "core": 0, "cpus": [0], "verdict": "passed"},
                        {"package": 0, "core": 1, "cpus": [1, 3], "verdict": "wrong answer"},
                        {"package": 0, "core": 2, "cpus": [2], "verdict": "suspect"}],
              "hardware_errors": [{"kind": "mce", "cpu": 2, "controller": "", "dimm": "", "label": "", "count": 1}]}
    report_path = os.path.join(work, "r.json")
    json.dump(report, open(report_path, "w"))
    page = os.path.join(outdir, "fixture.html")
    plot(series, report_path, "-o", page)
    text = open(page).read()
    check("<script" not in text and "<link" not in text and " src=" not in text and " href=" not in text and
          "url(" not in text and "@import" not in text, "the page refers to something outside itself")
    check("http" not in text.replace('xmlns="http://www.w3.org/2000/svg"', "").replace("http-equiv", ""),
          "a URL in the page")

    dom = load(page)
    check(not dom.find("script"), "a script element in the DOM (the host name was not escaped)")
    check(host in "".join(e["text"] for e in dom.find("td", data_field="host")), "host name not shown as text")
    ident = {e["attrs"]["data-field"]: e["text"] for e in dom.find("td", inside="identity")}
    check(ident.get("processor") == "Test CPU 9000" and "microcode 0x5003604" in ident.get("CPU", "") and
          ident.get("serial") == "SN123" and ident.get("kernel") == "6.1.0", "identity: %s" % ident)
    check([e["text"] for e in dom.find(id="verdict")] == ["FAILED"], "verdict badge")

    for chart, with_values in (("plot-temp", [0, 1, 3]), ("plot-clock", run_cpus), ("plot-throughput", run_cpus)):
        svg = dom.find("svg", id=chart)
        check(len(svg) == 1, "no svg#" + chart)
        lines_of = dom.find("polyline", inside=chart)
        got = sorted(int(e["attrs"]["data-cpu"]) for e in lines_of)
        check(got == with_values, "%s: curves of CPUs %s, expected %s" % (chart, got, with_values))
        if chart != "plot-throughput":
            for e in lines_of:
                n = len(e["attrs"]["points"].split())
                check(n == samples, "%s CPU %s: %d points, expected %d" % (chart, e["attrs"]["data-cpu"], n, samples))
        check(len(dom.find("text", inside=chart)) >= 4, chart + ": no axis labels")
    # A legend beside each chart with values: 3 + 4 + 4 CPUs.
    check(len(dom.find("span", **{"class": "swatch"})) == 11, "legend entries")
    # Throughput comes every other second: one line through the five points.
    for e in dom.find("polyline", inside="plot-throughput"):
        check(len(e["attrs"]["points"].split()) == samples // 2, "throughput points: " + e["attrs"]["points"])
    # Higher is hotter: CPU 1 (70 C) above CPU 0 (50 C), each line flat.
    ys = {}
    for e in dom.find("polyline", inside="plot-temp"):
        y = {float(p.split(",")[1]) for p in e["attrs"]["points"].split()}
        check(len(y) == 1, "a constant temperature drawn with slopes: %s" % y)
        ys[int(e["attrs"]["data-cpu"])] = y.pop()
    check(ys.get(1, 0) < ys.get(0, 0) and ys.get(1) == ys.get(3), "temperature axis: %s" % ys)
    # Rates are drawn from zero: the lowest throughput tick is 0, not just under 2.
    ticks = [float(e["text"]) for e in dom.find("text", inside="plot-throughput", **{"class": "tick"})
             if e["attrs"].get("text-anchor") == "end"]
    check(ticks and min(ticks) == 0, "throughput axis ticks: %s" % ticks)
    check(not dom.find(id="blinded"), "BLINDED on a page that was not")
    check(dom.find("svg", id="plot-memory") and dom.find("text", inside="plot-memory", **{"class": "empty"}),
          "the memory chart without values should say so")

    cores = {e["attrs"]["data-core"]: e["attrs"]["data-verdict"] for e in dom.find("div", inside="verdicts")
             if "core" in e["attrs"].get("class", "").split()}
    check(cores == {"0": "passed", "1": "wrong answer", "2": "suspect", "3": "not screened"}, "core cells: %s" % cores)
    chips = {e["attrs"]["data-cpu"]: e["attrs"]["data-verdict"] for e in dom.find("span", inside="verdicts")
             if "cpu" in e["attrs"].get("class", "").split()}
    check(chips == {"0": "passed", "1": "wrong answer", "3": "wrong answer", "2": "suspect", "4": "not screened"},
          "CPU cells: %s" % chips)
    hw = [e["attrs"]["data-cpu"] for e in dom.find("span", inside="verdicts") if "data-hardware-errors" in e["attrs"]]
    check(hw == ["2"], "hardware error marks: %s" % hw)
    screenshot(page, os.path.join(outdir, "fixture.png"), 2400)

    # Without the report: verdicts from the series' last line, identity from its header.
    page2 = os.path.join(outdir, "series-only.html")
    plot(series, "-o", page2)
    dom = load(page2)
    cores = {e["attrs"]["data-core"]: e["attrs"]["data-verdict"] for e in dom.find("div", inside="verdicts")
             if "core" in e["attrs"].get("class", "").split()}
    check(cores == {"0": "passed", "1": "passed", "2": "passed", "3": "not screened"}, "series-only cells: %s" % cores)

    # 2. A real run, through the program end to end.
    real_series, real_report = os.path.join(work, "run.jsonl"), os.path.join(work, "run.json")
    env = dict(os.environ, KXSTRESS_MEMORY="4M")
    r = subprocess.run([kx, "run", "--cpus", "0-1", "--duration", "3s", "--verify-interval", "300ms",
                        "--series", real_series, "--json", real_report], capture_output=True, text=True, env=env,
                       timeout=60)
    check(r.returncode == 0, "run: exit %d: %s" % (r.returncode, r.stdout + r.stderr))
    page3 = os.path.join(outdir, "run.html")
    plot(real_series, real_report, "-o", page3)
    dom = load(page3)
    # A loaded machine may finish a single timed pass in the run: a dot, not a line.
    got = sorted({int(e["attrs"]["data-cpu"]) for e in dom.find(inside="plot-throughput")
                  if e["tag"] in ("polyline", "circle")})
    check(got == [0, 1], "a real run's throughput curves: %s" % got)
    cores = [e["attrs"]["data-verdict"] for e in dom.find("span", inside="verdicts")
             if e["attrs"].get("data-cpu") in ("0", "1")]
    check(cores == ["passed", "passed"], "a real run's CPUs: %s" % cores)
    screenshot(page3, os.path.join(outdir, "run.png"), 2600)

    # 3. 256 CPUs, 300 samples, gzip. CPU 77 runs 30 C hotter than the rest
    #    and CPU 200 at a quarter of the throughput; events at known times.
    import gzip
    n, samples = 256, 300
    cpus = [{"cpu": c, "package": c // 128, "core": c % 128, "smt_sibling": 0, "core_type": ""} for c in range(n)]
    machine = dict(machine, logical_cpus=n, cores=256, packages=2, cpus=cpus)
    head = dict(head, command="run", host="big", cpus=list(range(n)), machine=machine,
                sysfs_root="/srv/recorded-tree")
    events = {100: ("wrong", 5), 150: ("throttle", 9), 200: ("mce", 11)}
    out = [json.dumps(head)]
    for i in range(samples):
        t = float(i + 1)
        row = []
        for c in range(n):
            kind = events.get(int(t), (None, None))
            row.append({"cpu": c, "temp_c": (90.0 if c == 77 else 60.0) + (i + c) % 3 * 0.25, "sensor": "x",
                        "clock_mhz": 3000 + (c % 4) * 10, "results_per_s": (0.5e9 if c == 200 else 2e9) + 1e7 * (c % 5),
                        "gb_per_s": None, "rounds": i, "passes": i, "wrong": 1 if c == 5 and t >= 100 else 0,
                        "mce": 1 if kind == ("mce", c) else 0, "dfr": 0,
                        "throttle": 1 if kind == ("throttle", c) else 0})
        out.append(json.dumps({"t": t, "time": "", "clock_source": None,
                               "machine_events": {"mce": 1 if t == 250 else 0}, "cpus": row}))
    big = os.path.join(work, "big.jsonl.gz")
    with gzip.open(big, "wt") as f:
        f.write("\n".join(out) + "\n")
    big_report = {"schema": "kxstress-report", "version": 2, "command": "run", "passed": False, "exit_code": 1,
                  "verdict": "FAILED", "host": {"hostname": "big"}, "machine": machine,
                  "sysfs_root": "/srv/recorded-tree",
                  "threads": [{"cpu": c, "checks_passed": 10, "checks_failed": 1 if c in (5, 12, 13) else 0}
                              for c in range(n)],
                  "failures": [{"cpu": 5, "seconds": 100.0, "finding": "WRONG ANSWER"},
                               {"cpu": 12, "seconds": 120.0, "finding": "CRASH"},
                               {"cpu": 13, "seconds": 180.0, "finding": "HANG"}],
                  "hardware_errors": []}
    big_report_path = os.path.join(work, "big.json")
    json.dump(big_report, open(big_report_path, "w"))
    page4 = os.path.join(outdir, "256-cpus.html")
    plot(big, big_report_path, "-o", page4)
    dom = load(page4)
    check(dom.find(id="blinded") and "BLINDED" in dom.find(id="blinded")[0]["text"] and
          "/srv/recorded-tree" in dom.find(id="blinded")[0]["text"], "BLINDED not said on the page")
    for metric, outlier in (("plot-temp", "77"), ("plot-throughput", "200"), ("plot-clock", None)):
        heat = dom.find("svg", id=metric + "-heat")
        check(len(heat) == 1 and heat[0]["attrs"].get("data-rows") == str(n), metric + ": no heat map of 256 rows")
        rows = {e["attrs"]["data-cpu"] for e in dom.find("rect", inside=metric + "-heat")}
        check(len(rows) == n, "%s: heat map cells of %d CPUs" % (metric, len(rows)))
        named = sorted({e["attrs"]["data-cpu"] for e in dom.find("text", inside=metric + "-heat")
                        if "outlier" in e["attrs"].get("class", "")})
        check(named == ([outlier] if outlier else []), "%s: outliers named %s, expected %s" % (metric, named, outlier))
        check(dom.find("polygon", inside=metric) and dom.find("polyline", inside=metric, **{"class": "band-median"}),
              metric + ": no min/median/max band")
        check(not dom.find("polyline", inside=metric, **{"class": "curve"}), metric + ": a curve per CPU at 256 CPUs")
        marks = {}
        for e in dom.find("line", inside=metric + "-heat"):
            if "event" in e["attrs"].get("class", ""):
                marks.setdefault(e["attrs"]["data-kind"], []).append((float(e["attrs"]["data-t"]),
                                                                      float(e["attrs"]["x1"])))
        want = {"wrong-answer": [100.0], "crash": [120.0], "throttle": [150.0], "hang": [180.0],
                "machine-check": [200.0, 250.0]}
        check({k: [t for t, _ in v] for k, v in marks.items()} == want, "%s: event marks %s" % (metric, marks))
        xs = sorted(x for v in marks.values() for _, x in v)
        ts = sorted(t for v in marks.values() for t, _ in v)
        check([x for _, x in sorted((t, x) for v in marks.values() for t, x in v)] == xs and len(ts) == 6,
              metric + ": marks not in time order")
    # The outlier's own curve over the band, and the band's axis from zero.
    check([e["attrs"]["data-cpu"] for e in dom.find("polyline", inside="plot-temp") if "outlier" in
           e["attrs"].get("class", "")] == ["77"], "CPU 77's curve over the temperature band")
    ticks = [float(e["text"]) for e in dom.find("text", inside="plot-throughput", **{"class": "tick"})
             if e["attrs"].get("text-anchor") == "end" and not e["text"].startswith("CPU")]
    check(ticks and min(ticks) == 0, "256-CPU throughput band ticks: %s" % ticks)
    check(float(dom.find("svg", id="plot-temp")[0]["attrs"]["data-highest"]) == 90.5, "band's highest temperature")
    screenshot(page4, os.path.join(outdir, "256-cpus.png"), 2600)
finally:
    shutil.rmtree(work, ignore_errors=True)

print("plot in chromium: %s" % ("all passed" if not failures else "%d failed" % len(failures)))
sys.exit(1 if failures else 0)
