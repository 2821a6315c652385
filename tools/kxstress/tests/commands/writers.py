#!/usr/bin/env python3
"""The one end of a command: each writer failing in turn.

    writers.py KXSTRESS KXSTRESS_INJECT SHIM

A command's outcome goes to the report file, the metrics file and the
report on stdout. Whichever of them fails, the exit code, the report, the
metrics and the verdict line must agree: every file that was written
carries the final exit code, and the verdict line names the failed writer
(or the wrong answer, which outranks it). A destination that cannot be
written is refused before any work.
"""
import os
import re
import subprocess
import sys
import tempfile
from dataclasses import dataclass

KX, INJECT, SHIM = sys.argv[1:4]
CPU = str(sorted(os.sched_getaffinity(0))[0])
LIMIT_S = 60
PREVIOUS = '{"previous": true}\n'


@dataclass
class Case:
    name: str
    command: list           # {report} and {metrics} stand for the destinations
    code: int               # the exit code
    report: object          # the exit code the report file states, or None: left as it was
    metrics: object         # the exit code the metrics file states, or None: not written
    verdict: str            # the verdict line must match this (re.search)
    fail_in: str = None     # "report" or "metrics": renames into that directory fail (EIO)
    stdout_full: bool = False
    wrong_cpu: bool = False  # kxstress_inject corrupts one sse2 pass on the CPU
    no_work: bool = False   # refused before the work: no banner


VERIFY = ["verify", "--quick", "--cpus", CPU, "--json", "{report}", "--prometheus", "{metrics}"]
SCREEN = ["screen", "--cpus", CPU, "--duration", "300ms", "--json", "{report}", "--prometheus", "{metrics}"]
STDOUT = ["verify", "--quick", "--cpus", CPU, "--json", "-", "--prometheus", "{metrics}"]

CASES = [
    Case("every writer succeeds", VERIFY, 0, 0, 0, r"^kxstress: PASS verify 1 CPU "),
    Case("the report fails", VERIFY, 3, None, 3, r"^kxstress: RESOURCE cannot write the report to '.*': ",
         fail_in="report"),
    Case("the metrics fail", VERIFY, 3, 3, None, r"^kxstress: RESOURCE cannot write the metrics to '.*': ",
         fail_in="metrics"),
    Case("the report on stdout fails", STDOUT, 3, None, 3,
         r"^kxstress: RESOURCE cannot write the report to standard output: ", stdout_full=True),
    Case("a wrong answer, the metrics fail", VERIFY, 1, 1, None, r"^kxstress: FAIL cpu \d+ .*sse2 wrong answer",
         fail_in="metrics", wrong_cpu=True),
    Case("a wrong answer, the report fails", VERIFY, 1, None, 1, r"^kxstress: FAIL cpu \d+ .*sse2 wrong answer",
         fail_in="report", wrong_cpu=True),
    Case("screen, the metrics fail", SCREEN, 3, 3, None, r"^kxstress: RESOURCE cannot write the metrics to ",
         fail_in="metrics"),
    Case("a metrics path that cannot be written", VERIFY[:-1] + ["/nonexistent/x.prom"], 3, None, None,
         r"^kxstress: RESOURCE cannot write the metrics to '/nonexistent/x.prom': No such file or directory$",
         no_work=True),
    Case("the state and the report are one file", ["screen", "--cpus", CPU, "--duration", "300ms", "--state",
         "{report}", "--json", "./report/../report/r.json"], 2, None, None, r"^kxstress: USAGE .*name the same file", no_work=True),
]


def exit_code_in_report(path):
    import json
    with open(path) as f:
        text = f.read()
    if text == PREVIOUS:
        return None
    doc = json.loads(text)
    assert doc["verdict"] in ("PASSED", "FAILED", "RESOURCE PROBLEM"), doc["verdict"]
    assert doc["passed"] == (doc["exit_code"] == 0)
    return doc["exit_code"]


def exit_code_in_metrics(path):
    if not os.path.exists(path):
        return None
    with open(path) as f:
        m = re.search(r"^kxstress_last_run_exit_code(?:\{[^}]*\})? (\d+)$", f.read(), re.M)
    assert m, "no kxstress_last_run_exit_code in the metrics"
    return int(m.group(1))


def run(c, tmp):
    for d in ("report", "metrics"):
        os.makedirs(os.path.join(tmp, d))
    report = os.path.join(tmp, "report", "r.json")
    metrics = os.path.join(tmp, "metrics", "m.prom")
    with open(report, "w") as f:
        f.write(PREVIOUS)
    args = [INJECT if c.wrong_cpu else KX] + [a.replace("{report}", report).replace("{metrics}", metrics)
                                              for a in c.command]
    env = dict(os.environ)
    if c.fail_in:
        env.update(LD_PRELOAD=SHIM, KXSTRESS_FAULTS="rename,errno=EIO", KXSTRESS_FAULT_PATH=f"/{c.fail_in}/",
                   ASAN_OPTIONS="verify_asan_link_order=0")
    if c.wrong_cpu:
        env["KXSTRESS_INJECT"] = f"cpu={CPU},check=sse2,op=1000,bit=7"
    stdout = open("/dev/full", "w") if c.stdout_full else subprocess.PIPE
    p = subprocess.Popen(args, stdout=stdout, stderr=subprocess.PIPE, env=env, cwd=tmp)
    if c.stdout_full:
        stdout.close()
    try:
        out, err = p.communicate(timeout=LIMIT_S)
    except subprocess.TimeoutExpired:
        p.kill()  # this child only, by its own PID
        p.communicate()
        return [f"still running after {LIMIT_S} s"]
    lines = (out or b"").decode(errors="replace").splitlines() + \
        [l for l in err.decode(errors="replace").splitlines() if not l.startswith("fault-shim: ")]
    problems = []
    if p.returncode != c.code:
        problems.append(f"exit {p.returncode}, expected {c.code}")
    verdicts = [l for l in lines if l.startswith("kxstress: ") and re.match(r"kxstress: [A-Z]+ ", l)]
    if not verdicts or not re.search(c.verdict, verdicts[-1]):
        problems.append(f"verdict line {verdicts[-1:]} does not match {c.verdict!r}")
    if c.fail_in and b"fault-shim: rename" not in err:
        problems.append("the fault was never reached")
    if c.no_work and any(l.startswith("kxstress verify:") or l.startswith("kxstress screen:") for l in lines):
        problems.append("the work started before the destination was refused")
    try:
        if (got := exit_code_in_report(report)) != c.report:
            problems.append(f"report says exit {got}, expected {c.report}")
        if (got := exit_code_in_metrics(metrics)) != c.metrics:
            problems.append(f"metrics say exit {got}, expected {c.metrics}")
    except (ValueError, AssertionError, KeyError) as e:
        problems.append(f"unreadable output: {e}")
    if problems:
        problems.append("output: " + " | ".join(lines[-5:]))
    return problems


def main():
    failed = 0
    for c in CASES:
        with tempfile.TemporaryDirectory() as tmp:
            problems = run(c, tmp)
        print(f"{'FAIL' if problems else 'ok  '} {c.name}")
        for p in problems:
            print(f"       {p}")
        failed += bool(problems)
    print(f"{len(CASES) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
