#!/usr/bin/env python3
"""Runs kxstress under injected faults, one scenario a row, and checks each:
the exit code, the one message naming the fault, no crash or abort, the
report (the previous one intact, or a new one that validates) and no
temporary file left beside it.

  faults.py KXSTRESS SHIM SCHEMA
"""
import json
import os
import re
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field

import jsonschema

KX, SHIM, SCHEMA = sys.argv[1:4]
PREVIOUS = '{"previous report": true}\n'
LIMIT_S = 30


@dataclass
class Scenario:
    name: str
    args: list                # {report} stands for the report's path
    code: int                 # expected exit code
    message: str = None       # a line of stderr or stdout must match this (re.search)
    faults: str = None        # KXSTRESS_FAULTS for the shim
    report: str = "new"       # "new": written and valid; "previous": untouched
    stdout: str = "pipe"      # "pipe", "full" (/dev/full) or "closed" (a pipe nobody reads)
    quiet: bool = False       # nothing at all on stderr but the shim's lines
    check: callable = None    # more checks on the new report
    report_code: int = None   # the exit code the new report states, when not `code`
    env: dict = field(default_factory=dict)


def threads(n):
    def check(report):
        assert len(report["threads"]) == n, f'{len(report["threads"])} threads in the report, expected {n}'
    return check


def not_pinned(report):
    assert report["threads"], "no threads in the report"
    assert all(not t["pinned"] for t in report["threads"]), "threads reported pinned"


def interrupted(report):
    assert report["interrupted"] and report["exit_code"] == 4, "the report does not say interrupted"


# The CPUs this process may use: scenarios name them by position ({c0},
# {c1}, ...; {cpusK} is the first K of them) and are skipped, saying so, on
# a machine with fewer.
ALLOWED = sorted(os.sched_getaffinity(0))
PLACES = {f"{{c{i}}}": str(cpu) for i, cpu in enumerate(ALLOWED)}
PLACES.update({f"{{cpus{k}}}": ",".join(map(str, ALLOWED[:k])) for k in range(1, len(ALLOWED) + 1)})

RUN = ["run", "--cpus", "{cpus2}", "--duration", "300ms", "--json", "{report}"]
RUN3 = ["run", "--cpus", "{cpus3}", "--duration", "300ms", "--json", "{report}"]
VERIFY = ["verify", "--cpus", "{cpus2}", "--rounds", "2", "--json", "{report}"]
SCREEN = ["screen", "--cpus", "{cpus3}", "--duration", "200ms", "--json", "{report}"]
GENERIC3 = ["run", "--workload", "generic", "--memory", "4M", "--cpus", "{cpus3}", "--duration", "300ms",
            "--json", "{report}"]

SCENARIOS = [
    # Threads the system refuses: the started ones stop, the report is written.
    # The first thread of run and verify is the telemetry sampler's.
    Scenario("first thread of a run", RUN, 3, r"^kxstress: cannot start a thread for CPU {c0}: Resource temporarily unavailable$",
             faults="pthread_create,after=1,errno=EAGAIN", check=threads(0)),
    Scenario("third thread of a run", RUN3, 3, r"^kxstress: cannot start a thread for CPU {c2}: Resource temporarily unavailable$",
             faults="pthread_create,after=3,errno=EAGAIN", check=threads(2)),
    Scenario("thread of a run, no memory", RUN, 3, r"^kxstress: cannot start a thread for CPU {c1}: ",
             faults="pthread_create,after=2,errno=ENOMEM", check=threads(1)),
    Scenario("second thread of verify", VERIFY, 3, r"^kxstress: cannot start a thread for CPU {c1}: Resource temporarily unavailable$",
             faults="pthread_create,after=2,errno=EAGAIN"),
    Scenario("first thread of verify's second round", VERIFY, 3, r"^kxstress: cannot start a thread for CPU {c0}: ",
             faults="pthread_create,after=3,errno=EAGAIN"),
    # The sampler's thread refused: the run goes on, comparing the counters at
    # its start and end only; with --max-temp nothing starts (the limit could
    # not hold).
    Scenario("telemetry sampler thread", RUN, 0,
             r"^kxstress: warning: the telemetry sampler cannot start \(Resource temporarily unavailable\): ",
             faults="pthread_create,after=0,times=1,errno=EAGAIN", check=threads(2)),
    Scenario("telemetry sampler thread with --max-temp", RUN + ["--max-temp", "95"], 3,
             r"^kxstress: cannot start the telemetry sampler \(Resource temporarily unavailable\): --max-temp cannot be enforced$",
             faults="pthread_create,after=0,errno=EAGAIN", report="previous"),
    # The first thread of screen is the telemetry sampler's too.
    Scenario("first thread of screen", SCREEN, 3, r"^kxstress: cannot start a thread for CPU {c0}: Resource temporarily unavailable$",
             faults="pthread_create,after=1,errno=EAGAIN"),
    # Each check on a core gets its own thread: the second is refused.
    Scenario("second check of screen", SCREEN, 3, r"^kxstress: cannot start a thread for CPU {c0}: ",
             faults="pthread_create,after=2,errno=EAGAIN"),
    Scenario("heat thread of screen", SCREEN + ["--heat"], 3, r"^kxstress: cannot start a thread for CPU {c2}: ",
             faults="pthread_create,after=2,errno=EAGAIN"),
    Scenario("telemetry sampler thread of screen with --max-temp", SCREEN + ["--max-temp", "95"], 3,
             r"^kxstress: cannot start the telemetry sampler \(Resource temporarily unavailable\): --max-temp cannot be enforced$",
             faults="pthread_create,after=0,errno=EAGAIN", report="previous"),
    # Work buffers the system refuses: nothing starts, the report says why.
    Scenario("first buffer", GENERIC3, 3, r"^kxstress: cannot allocate a 4194304-byte buffer for CPU {c0}$",
             faults="mmap,min=4194304,after=0,errno=ENOMEM"),
    Scenario("third buffer", GENERIC3, 3, r"^kxstress: cannot allocate a 4194304-byte buffer for CPU {c2}$",
             faults="mmap,min=4194304,after=2,errno=ENOMEM"),
    # Pinning refused: the run goes on unpinned and says so.
    Scenario("pinning", RUN, 3, r"not pinned: cannot bind thread: Invalid argument",
             faults="sched_setaffinity,errno=EINVAL", check=not_pinned),
    # Standard output that fails.
    Scenario("stdout on a full device", RUN, 3, r"^kxstress: cannot write to standard output: No space left on device$",
             stdout="full"),
    Scenario("stdout report on a full device", ["run", "--cpus", "{cpus1}", "--duration", "300ms", "--json", "-"], 3,
             r"^kxstress: cannot write the report to standard output: No space left on device$", stdout="full",
             report="previous"),
    Scenario("stdout pipe closed by its reader", ["run", "--cpus", "{cpus2}", "--duration", "20s", "--json", "{report}"],
             4, stdout="closed", quiet=True, check=interrupted),
    # The topology cannot be read: no CPUs, nothing runs, the old report stays.
    Scenario("topology init", RUN, 3, r"^kxstress: no CPUs found \(hwloc_topology_init failed: Cannot allocate memory\)$",
             faults="hwloc_topology_init,errno=ENOMEM", report="previous"),
    Scenario("topology load", VERIFY, 3, r"^kxstress: no CPUs found \(hwloc_topology_load failed: Invalid argument\)$",
             faults="hwloc_topology_load,errno=EINVAL", report="previous"),
    # The report's own write (a temporary file beside it, fsync, rename): a
    # failure at any step names its reason and leaves the previous report.
    Scenario("report write, disk full", RUN, 3, r"^kxstress: cannot write the report to '.*/report\.json': No space left on device$",
             faults="write,errno=ENOSPC", report="previous"),
    Scenario("report write, I/O error", VERIFY, 3, r"^kxstress: cannot write the report to '.*': Input/output error$",
             faults="write,errno=EIO", report="previous"),
    Scenario("report write, over quota", RUN, 3, r"^kxstress: cannot write the report to '.*': Disk quota exceeded$",
             faults="write,partial,errno=EDQUOT", report="previous"),
    Scenario("report write, short writes", RUN, 0, faults="write,short"),
    Scenario("report fsync", RUN, 3, r"^kxstress: cannot write the report to '.*': Input/output error$",
             faults="fsync,errno=EIO", report="previous"),
    # The first close is the writability check's before the run.
    Scenario("report close", RUN, 3, r"^kxstress: cannot write the report to '.*': Input/output error$",
             faults="close,after=1,errno=EIO", report="previous"),
    Scenario("report rename", RUN, 3, r"^kxstress: cannot write the report to '.*': Input/output error$",
             faults="rename,errno=EIO", report="previous"),
    Scenario("report rename across devices", VERIFY, 3,
             r"^kxstress: cannot write the report to '.*': Invalid cross-device link$",
             faults="rename,errno=EXDEV", report="previous"),
    # The rename is done but the directory cannot be synced: the new report
    # stands (it says 0), the tool says why it is not sure it is on disk.
    Scenario("report directory fsync", RUN, 3, r"^kxstress: cannot write the report to '.*': Input/output error$",
             faults="fsync,after=1,errno=EIO", report_code=0),
    # Numbers in messages.
    Scenario("memory product past 2^64",
             ["run", "--workload", "generic", "--memory", "16777215T", "--cpus", "{cpus2}", "--duration", "1s"], 3,
             r"^kxstress: not enough memory: 2 threads x 16384\.0 PiB is more than a 64-bit machine can address$",
             report="previous"),
]


def place(text):
    for key, value in PLACES.items():
        text = text.replace(key, value)
    return text


def needs(s):
    """How many CPUs a scenario needs when this process has fewer, else None."""
    for text in s.args + [s.message or ""]:
        for m in re.finditer(r"\{(c|cpus)(\d+)\}", text):
            wanted = int(m.group(2)) + (1 if m.group(1) == "c" else 0)
            if wanted > len(ALLOWED):
                return wanted
    return None


def run(s, tmp):
    report = os.path.join(tmp, "report.json")
    with open(report, "w") as f:
        f.write(PREVIOUS)
    args = [KX] + [place(a).replace("{report}", report) for a in s.args]
    env = dict(os.environ, **s.env)
    if s.faults:
        env.update(LD_PRELOAD=SHIM, KXSTRESS_FAULTS=s.faults, KXSTRESS_FAULT_PATH=tmp)
    out_r = None
    if s.stdout == "full":
        stdout = open("/dev/full", "w")
    elif s.stdout == "closed":
        out_r, stdout = os.pipe()
        os.close(out_r)
    else:
        stdout = subprocess.PIPE
    p = subprocess.Popen(args, stdout=stdout, stderr=subprocess.PIPE, env=env, cwd=tmp)
    if s.stdout == "full":
        stdout.close()
    elif s.stdout == "closed":
        os.close(stdout)
    try:
        out, err = p.communicate(timeout=LIMIT_S)
    except subprocess.TimeoutExpired:
        p.kill()  # this child only, by its own PID
        p.communicate()
        return [f"still running after {LIMIT_S} s"]
    err = err.decode(errors="replace")
    said = (out or b"").decode(errors="replace").splitlines()
    problems = []
    if p.returncode < 0:
        problems.append(f"killed by signal {-p.returncode}")
    elif p.returncode != s.code:
        problems.append(f"exit {p.returncode}, expected {s.code}")
    for bad in ("terminate called", "Aborted", "AddressSanitizer", "runtime error", "Segmentation"):
        if bad in err:
            problems.append(f"crash text on stderr: {bad}")
    lines = [l for l in err.splitlines() if not l.startswith("fault-shim: ")]
    if s.faults and not any(l.startswith("fault-shim: ") for l in err.splitlines()):
        problems.append("the fault was never reached")
    if s.message and not any(re.search(place(s.message), l) for l in lines + said):
        problems.append(f"no stderr line matches {s.message!r}")
    if s.quiet and lines:
        problems.append("not quiet")
    if problems:
        problems.append("stderr: " + " | ".join(lines[-6:]))
    with open(report) as f:
        text = f.read()
    if s.report == "previous":
        if text != PREVIOUS:
            problems.append("the previous report was changed")
    else:
        try:
            doc = json.loads(text)
            errors = list(jsonschema.Draft202012Validator(json.load(open(SCHEMA))).iter_errors(doc))
            if errors:
                problems.append(f"report does not validate: /{'/'.join(map(str, errors[0].path))}: {errors[0].message}")
            want = s.code if s.report_code is None else s.report_code
            if doc.get("exit_code") != want:
                problems.append(f'report exit_code {doc.get("exit_code")}, expected {want}')
            if s.check:
                s.check(doc)
        except (ValueError, AssertionError, KeyError) as e:
            problems.append(f"report: {e}")
    left = sorted(set(os.listdir(tmp)) - {"report.json"})
    if left:
        problems.append(f"files left beside the report: {left}")
    return problems


def main():
    only = os.environ.get("FAULTS_ONLY")
    failed = passed = 0
    for s in SCENARIOS:
        if only and only not in s.name:
            continue
        if needs(s):
            print(f"skip {s.name}: needs {needs(s)} CPUs, this process may use {len(ALLOWED)}")
            continue
        with tempfile.TemporaryDirectory(prefix="kx-fault-") as tmp:
            problems = run(s, tmp)
        if problems:
            failed += 1
            print(f"FAIL {s.name}:")
            for p in problems:
                print(f"     {p}")
        else:
            passed += 1
            print(f"ok   {s.name}")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
