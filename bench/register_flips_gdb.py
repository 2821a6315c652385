#!/usr/bin/env python3
"""Flips of live registers and memory of a running check, from outside.

    register_flips_gdb.py KXSTRESS [--check NAME]... [--kind register|memory|both]
                          [--trials N] [--cpu C] [--partner P] [--seed S] [--jobs J]
                          [--reg R --bit B] [--keep DIR] [--json FILE]

Each trial starts `kxstress verify --check NAME` on one CPU (coherence: on
that CPU and its partner), finds the worker process the tool forks, attaches
gdb to it while that CPU's thread is inside a guarded pass of the check (the
innermost frame the check's own code), and flips one random bit of either
  register: one random general-purpose register, rip or eflags, or
  memory:   the 64-bit word a random register points to, where that register
            holds an address in a writable mapping (the buffer, the inputs or
            the stack the pass reads),
then detaches and waits (bounded; the run is killed by its own PID whatever
happens). Each placed ("live") flip is classified from the report and exit:
  seen-WRONG / seen-CRASH / seen-HANG: exit 1, a finding naming that CPU;
  silent: exit 0, no finding (the flip hit a dead value);
  lost:   no report, a run still going, a wrong exit, or a report naming
          nobody or another CPU.
Without --check every check this machine supports is measured. --jobs runs
that many trials at once (on CPU, CPU-2, ...). --reg and --bit fix the flip,
to reproduce one. A lost run leaves the tool's output (and, if it was still
going, every thread's stack of the supervisor and the worker) in --keep. The
totals go to stdout and, with --json, to a file with every trial. Exit 1 if
any run was lost.
"""
import argparse
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time

REGS = ["rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "rsp", "r8", "r9", "r10", "r11", "r12", "r13", "r14",
        "r15", "rip", "eflags"]

# Runs inside gdb, attached to the worker: finds the thread pinned to the
# CPU, inside a guarded pass, with its innermost frame in the check's code
# (not in the guard, the pool or a library call), and flips.
BREAK = r'''
import gdb, random
rng = random.Random(%(rseed)d)
pid = gdb.selected_inferior().pid
out = "NOT-IN-A-PASS"
for t in gdb.selected_inferior().threads():
    lwp = t.ptid[1]
    if "Cpus_allowed_list:\t%(cpu)d\n" not in open("/proc/%%d/task/%%d/status" %% (pid, lwp)).read():
        continue
    t.switch()
    bt = gdb.execute("bt 40", to_string=True)
    top = bt.splitlines()[0] if bt else ""
    if "kxstress::guarded" not in bt or "guarded" in top or " from /lib" in top or "?? ()" in top:
        continue
    if any(w in top for w in ("pthread", "futex", "syscall", "sleep", "yield", "clock_gettime", "timer_", "std::")):
        continue
    func = (gdb.selected_frame().name() or "?").replace("(anonymous namespace)", "")
    func = func.split("(")[0].split("<")[0].split("::")[-1]
    if "%(kind)s" == "register":
        gdb.execute("set $%(reg)s = (long) $%(reg)s ^ %(mask)d")
        out = "FLIPPED %(reg)s bit %(bit)d in " + func
    else:
        maps = []
        for line in open("/proc/%%d/maps" %% pid):
            f = line.split()
            lo, hi = (int(x, 16) for x in f[0].split("-"))
            if f[1].startswith("rw"):
                maps.append((lo, hi, f[5] if len(f) > 5 else "anon"))
        cands = []
        for r in %(regs)r:
            v = int(gdb.parse_and_eval("(unsigned long) $" + r))
            for lo, hi, name in maps:
                if lo <= v and v + 8 <= hi:
                    cands.append((r, v & ~7, name))
        if not cands:
            out = "NO-POINTER in " + func
            break
        r, addr, name = rng.choice(cands)
        bit = rng.randrange(64)
        gdb.execute("set var *(unsigned long *) %%d ^= %%d" %% (addr, 1 << bit))
        sym = gdb.execute("info symbol %%d" %% addr, to_string=True).split(" in section")[0].strip()
        where = name if sym.startswith("No symbol") else sym
        out = "FLIPPED [%%s] bit %%d (%%s %%#x) in %%s" %% (r, bit, where, addr, func)
    break
print(out)
'''


def worker_of(pid):
    try:
        kids = open("/proc/%d/task/%d/children" % (pid, pid)).read().split()
        return int(kids[0]) if kids else None
    except OSError:
        return None


def verify_cmd(kx, check, cpus, rounds, report):
    return [kx, "verify", "--check", check, "-c", ",".join(map(str, cpus)), "-r", str(rounds), "--retest", "0",
            "-m", "16M", "--json", report]


def cpus_for(check, cpu, partner):
    return [cpu, partner] if check == "coherence" else [cpu]


def calibrate(kx, check, cpus, tmp):
    """Rounds for a run of about 4 s (a flip needs the pass to be caught and the rest of the run to see it).
    The rounds double until a run lasts a second, so the tool's start does not pass for the check's time."""
    report = os.path.join(tmp, "cal.json")
    rounds = 10
    while True:
        t = time.time()
        subprocess.run(verify_cmd(kx, check, cpus, rounds, report), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)
        took = time.time() - t
        if took >= 1.0 or rounds >= 1 << 20:
            return max(10, int(rounds * 4.0 / took))
        rounds *= 2 if took > 0.5 else 8


def classify(code, report, cpu):
    if code is None:
        return "lost", "still running"
    if not os.path.exists(report):
        return "lost", "no report (%s)" % (signal.Signals(-code).name if code < 0 else "exit %d" % code)
    r = json.load(open(report))
    mine = sorted({f.get("finding", "WRONG ANSWER") for f in r["failures"] if f["cpu"] == cpu})
    others = sorted({f["cpu"] for f in r["failures"] if f["cpu"] != cpu})
    lost = r.get("workers", {}).get("lost", [])
    note = "; ".join("%s %s" % (l.get("classification"), l.get("cpu")) for l in lost)
    if code == 0 and not r["failures"] and not lost:
        return "silent", ""
    if mine and code == 1 and not others:
        kind = "HANG" if "HANG" in mine else "CRASH" if "CRASH" in mine else "WRONG"
        return "seen-" + kind, "+".join(mine) + (" (worker lost: %s)" % note if note else "")
    return "lost", "exit %d, findings on %s, others %s, workers lost [%s]" % (code, mine, others, note)


def trial(kx, check, cpus, rounds, kind, reg, bit, rseed, tmp, keep):
    cpu = cpus[0]
    report = os.path.join(tmp, "r.json")
    if os.path.exists(report):
        os.unlink(report)
    log = open(os.path.join(tmp, "out"), "w")
    p = subprocess.Popen(verify_cmd(kx, check, cpus, rounds, report), stdout=log, stderr=subprocess.STDOUT)
    try:
        script = os.path.join(tmp, "break.py")
        pointer_regs = [r for r in REGS if r not in ("rip", "eflags")]
        open(script, "w").write(BREAK % {"cpu": cpu, "reg": reg, "bit": bit, "mask": 1 << bit, "kind": kind,
                                         "regs": pointer_regs, "rseed": rseed})
        placed = None
        deadline = time.time() + 30
        time.sleep(0.2)
        while placed is None and time.time() < deadline and p.poll() is None:
            worker = worker_of(p.pid) or p.pid
            r = subprocess.run(["timeout", "20", "gdb", "-p", str(worker), "-batch", "-nx", "-ex", "source " + script],
                               capture_output=True, text=True)
            for line in r.stdout.splitlines():
                if line.startswith("FLIPPED"):
                    placed = line[len("FLIPPED "):]
        if placed is None:
            return "not placed", "", ""
        try:
            code = p.wait(timeout=90)  # a run of ~4 s; a hang adds its deadline and a new worker
        except subprocess.TimeoutExpired:
            code = None
            # Where every thread of the supervisor and the worker waits, for the record.
            with open(os.path.join(keep, "still-running-%d.txt" % p.pid), "w") as f:
                for who in filter(None, {p.pid, worker_of(p.pid)}):
                    f.write("== %d\n" % who)
                    f.write(subprocess.run(["timeout", "30", "gdb", "-p", str(who), "-batch", "-nx", "-ex",
                                            "thread apply all bt 12"], capture_output=True, text=True).stdout)
        outcome, detail = classify(code, report, cpu)
        if outcome == "lost":  # the tool's own words, for the record
            log.flush()
            with open(os.path.join(keep, "lost-%d.txt" % p.pid), "w") as f:
                f.write("%s %s %s\n%s" % (check, placed, detail, open(os.path.join(tmp, "out")).read()))
        return outcome, detail, placed
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def catalogue(kx):
    """The checks this machine supports, from `kxstress info --json -`."""
    out = subprocess.run([kx, "info", "--json", "-"], capture_output=True, text=True).stdout
    return [c["name"] for c in json.loads(out)["checks"] if c["supported"]]


def main():
    a = argparse.ArgumentParser()
    a.add_argument("kxstress")
    a.add_argument("--check", action="append", help="a check of the catalogue (repeatable); default all")
    a.add_argument("--kind", choices=["register", "memory", "both"], default="both")
    a.add_argument("--trials", type=int, default=100, help="placed flips per check and kind")
    a.add_argument("--cpu", type=int, default=sorted(os.sched_getaffinity(0))[-1])
    a.add_argument("--partner", type=int, default=None, help="coherence's second CPU (default CPU-1)")
    a.add_argument("--seed", type=int, default=1)
    a.add_argument("--jobs", type=int, default=1, help="trials at once, on CPU, CPU-2, CPU-4, ...")
    a.add_argument("--reg", choices=REGS, help="always this register (a reproduction), with --bit")
    a.add_argument("--bit", type=int, help="always this bit, with --reg")
    a.add_argument("--json", help="write the totals and every trial here")
    a.add_argument("--keep", default=".", help="where a run still going at its limit leaves its threads' stacks")
    args = a.parse_args()
    checks = args.check or catalogue(args.kxstress)
    kinds = ["register", "memory"] if args.kind == "both" else [args.kind]
    totals, trials, lock = {}, [], threading.Lock()
    cols = ["seen-WRONG", "seen-CRASH", "seen-HANG", "silent", "lost"]

    def run_one(check, kind, slot, n, rng):
        cpu = args.cpu - 2 * slot
        cpus = cpus_for(check, cpu, args.partner if args.partner is not None and slot == 0 else cpu - 1)
        with tempfile.TemporaryDirectory() as tmp:
            rounds = calibrate(args.kxstress, check, cpus, tmp)
            tries = 0
            while True:
                with lock:
                    if n[0] >= args.trials or tries > 3 * args.trials:
                        return
                tries += 1
                reg = rng.choice(REGS)
                bit = rng.randrange(32 if reg == "eflags" else 64)
                if args.reg:
                    reg, bit = args.reg, args.bit
                outcome, detail, placed = trial(args.kxstress, check, cpus, rounds, kind, reg, bit,
                                                rng.randrange(1 << 30), tmp, args.keep)
                with lock:
                    key = (check, kind)
                    t = totals.setdefault(key, {c: 0 for c in cols + ["not placed"]})
                    if outcome != "not placed":
                        if n[0] >= args.trials:
                            return
                        n[0] += 1
                    t[outcome] += 1
                    trials.append({"check": check, "kind": kind, "cpus": cpus, "rounds": rounds, "flip": placed,
                                   "outcome": outcome, "detail": detail})
                    print("%-20s %-8s cpu %2d %-44s %s %s" % (check, kind, cpu, placed[:44] or "-", outcome, detail),
                          flush=True)

    for check in checks:
        for kind in kinds:
            n = [0]
            rng = random.Random("%d/%s/%s" % (args.seed, check, kind))
            pool = [threading.Thread(target=run_one, args=(check, kind, s, n, random.Random(rng.random())))
                    for s in range(args.jobs)]
            for th in pool:
                th.start()
            for th in pool:
                th.join()
    print("\n| check | kind | live flips | " + " | ".join(cols) + " | not placed |")
    print("|---" * (len(cols) + 4) + "|")
    for (check, kind), t in totals.items():
        live = sum(t[c] for c in cols)
        print("| %s | %s | %d | %s | %d |" % (check, kind, live, " | ".join(str(t[c]) for c in cols),
                                               t["not placed"]))
    if args.json:
        json.dump({"totals": [dict(check=c, kind=k, **t) for (c, k), t in totals.items()], "trials": trials},
                  open(args.json, "w"), indent=1)
    return 1 if any(t["lost"] for t in totals.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
