#!/usr/bin/env python3
"""Flips of live integer and control registers of a running check, from outside.

    register_flips_gdb.py KXSTRESS [--trials N] [--cpu C] [--seed S]

Each trial starts `kxstress verify` on one CPU, attaches gdb while that
CPU's thread is inside a vector pass (the bug-free frames of check::run on
its stack), flips one random bit of one random general-purpose register,
rip or eflags, detaches, and waits (bounded; the process is killed by its
own PID whatever happens). The outcome is what the run made of it:
CRASH or HANG (a finding in the report, exit 1), WRONG ANSWER (exit 1),
nothing (exit 0: the flip hit a dead value), or "lost" (the process died
without a report: what every crash was before the guard).
"""
import argparse
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

REGS = ["rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "rsp", "r8", "r9", "r10", "r11", "r12", "r13", "r14",
        "r15", "rip", "eflags"]

BREAK = r'''
import gdb
pid = gdb.selected_inferior().pid
out = "NOT-IN-A-PASS"
for t in gdb.selected_inferior().threads():
    lwp = t.ptid[1]
    if "Cpus_allowed_list:\t%(cpu)d\n" not in open("/proc/%%d/task/%%d/status" %% (pid, lwp)).read():
        continue
    t.switch()
    bt = gdb.execute("bt 3", to_string=True)
    if "_pass" not in bt.splitlines()[0]:  # inside the vector loop itself
        continue
    gdb.execute("set $%(reg)s = (long) $%(reg)s ^ %(mask)d")
    out = "FLIPPED " + bt.splitlines()[0][:60]
    break
print(out)
'''


def trial(kx, cpu, reg, bit, tmp):
    report = os.path.join(tmp, "r.json")
    if os.path.exists(report):
        os.unlink(report)
    p = subprocess.Popen([kx, "verify", "-c", str(cpu), "-r", "20", "--retest", "0", "-m", "16M", "--json", report],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        script = os.path.join(tmp, "break.py")
        open(script, "w").write(BREAK % {"cpu": cpu, "reg": reg, "mask": 1 << bit})
        flipped = False
        deadline = time.time() + 20
        time.sleep(0.3)
        while not flipped and time.time() < deadline and p.poll() is None:
            r = subprocess.run(["timeout", "20", "gdb", "-p", str(p.pid), "-batch", "-nx", "-ex", "source " + script],
                               capture_output=True, text=True)
            flipped = "FLIPPED" in r.stdout
        if not flipped:
            return "not placed"
        try:
            code = p.wait(timeout=40)  # 20 rounds take a few seconds; a hang adds its deadline
        except subprocess.TimeoutExpired:
            return "still running"
        if code < 0 or not os.path.exists(report):
            return "lost (%s)" % (signal.Signals(-code).name if code < 0 else "exit %d" % code)
        r = json.load(open(report))
        findings = sorted({f.get("finding", "WRONG ANSWER") for f in r["failures"] if f["cpu"] == cpu})
        return "+".join(findings) if findings else "nothing (exit %d)" % code
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def main():
    a = argparse.ArgumentParser()
    a.add_argument("kxstress")
    a.add_argument("--trials", type=int, default=40)
    a.add_argument("--cpu", type=int, default=sorted(os.sched_getaffinity(0))[-1])
    a.add_argument("--seed", type=int, default=1)
    args = a.parse_args()
    rng = random.Random(args.seed)
    counts = {}
    with tempfile.TemporaryDirectory() as tmp:
        for i in range(args.trials):
            reg = rng.choice(REGS)
            bit = rng.randrange(32 if reg == "eflags" else 64)
            outcome = trial(args.kxstress, args.cpu, reg, bit, tmp)
            counts[outcome] = counts.get(outcome, 0) + 1
            print("%3d %-6s bit %2d: %s" % (i, reg, bit, outcome), flush=True)
    placed = sum(n for k, n in counts.items() if k != "not placed")
    print("\n%d trials placed of %d" % (placed, args.trials))
    for k, n in sorted(counts.items(), key=lambda kv: -kv[1]):
        print("  %-20s %3d" % (k, n))


if __name__ == "__main__":
    sys.exit(main())
