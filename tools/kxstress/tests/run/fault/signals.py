#!/usr/bin/env python3
"""Sends SIGINT, SIGTERM, SIGHUP and SIGPIPE to kxstress at chosen moments
and checks that it ends within 2 s of the signal, never by the signal itself
and never with a crash: exit 4 (interrupted) or 0, with a valid report.
SIGPIPE is ignored, so after it a SIGTERM ends the run.

The moments are made exact, not guessed from timing: the fault shim holds
the topology load, a thread start or the report write and says so on
stderr, and the signal goes out when it does.

  signals.py KXSTRESS SHIM SCHEMA
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

import jsonschema

KX, SHIM, SCHEMA = sys.argv[1:4]
# Sanitizer builds run the checked passes several times slower; a stop waits
# for the pass under way, so their bound is scaled (KXSTRESS_TEST_SLOWDOWN).
BOUND_S = 2.0 * float(os.environ.get("KXSTRESS_TEST_SLOWDOWN", "1"))
schema = json.load(open(SCHEMA))

# The first two CPUs this process may use.
PAIR = ",".join(map(str, sorted(os.sched_getaffinity(0))[:2]))
RUN = ["run", "--cpus", PAIR, "--duration", "30s", "--verify", "--verify-interval", "100ms"]
SHORT_RUN = ["run", "--cpus", PAIR, "--duration", "300ms"]
VERIFY = ["verify", "--cpus", PAIR, "--rounds", "100000"]

# (moment, command, faults for the shim, what to wait for, extra delay, exits allowed)
# "handlers": until /proc shows the signal handlers in place; "shim": until
# the shim announces the held call.
MOMENTS = [
    ("as soon as the handlers are in", RUN, None, "handlers", 0.0, {4}),
    ("during the topology load", RUN, "hwloc_topology_load,delay=600", "shim", 0.0, {4}),
    ("during thread start", RUN, "pthread_create,after=1,delay=300", "shim", 0.0, {4}),
    ("mid-run", RUN, None, "handlers", 0.5, {4}),
    ("during verify", VERIFY, None, "handlers", 0.4, {4}),
    ("during the report write", SHORT_RUN, "write,delay=400", "shim", 0.0, {0, 4}),
]
SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE]


def handlers_in(pid):
    """SIGINT, SIGTERM and SIGHUP caught and SIGPIPE ignored, as /proc tells."""
    try:
        fields = dict(l.split(":\t", 1) for l in open(f"/proc/{pid}/status").read().splitlines() if ":\t" in l)
    except OSError:
        return False
    caught, ignored = int(fields["SigCgt"], 16), int(fields["SigIgn"], 16)
    bit = lambda s: 1 << (s - 1)
    want = bit(signal.SIGINT) | bit(signal.SIGTERM) | bit(signal.SIGHUP)
    return caught & want == want and ignored & bit(signal.SIGPIPE)


def interrupt_masks(pid):
    """Problems with which threads block SIGINT, SIGTERM and SIGHUP: the
    controlling thread must take them, every other thread must have them
    blocked. The worker process the tool starts ignores them (its supervisor
    takes them and asks it to stop): its threads are looked at there."""
    bit = lambda s: 1 << (s - 1)
    want = bit(signal.SIGINT) | bit(signal.SIGTERM) | bit(signal.SIGHUP)
    problems, threads = [], 0
    try:
        workers = [int(w) for w in open(f"/proc/{pid}/task/{pid}/children").read().split()]
        for proc in [pid] + workers:
            tids = os.listdir(f"/proc/{proc}/task")
            ignored = int(open(f"/proc/{proc}/status").read().split("SigIgn:\t", 1)[1].split("\n", 1)[0], 16)
            if proc != pid and ignored & want != want:
                problems.append(f"the worker process {proc} takes interrupt signals")
            for tid in tids:
                status = open(f"/proc/{proc}/task/{tid}/status").read()
                blocked = int(status.split("SigBlk:\t", 1)[1].split("\n", 1)[0], 16)
                if int(tid) == pid and blocked & want:
                    problems.append("the controlling thread blocks the interrupt signals")
                elif proc == pid and int(tid) != pid and blocked & want != want:
                    problems.append(f"thread {tid} takes interrupt signals")
                threads += int(tid) != pid
    except (OSError, IndexError, ValueError):
        return []  # the run ended meanwhile
    if threads == 0:
        problems.append("no worker threads to look at")
    return problems


def trial(args, faults, wait, delay, allowed, sig, tmp, masks=False):
    report = os.path.join(tmp, "report.json")
    for f in os.listdir(tmp):
        os.unlink(os.path.join(tmp, f))
    env = dict(os.environ)
    if faults:
        env.update(LD_PRELOAD=SHIM, KXSTRESS_FAULTS=faults, KXSTRESS_FAULT_PATH=tmp)
    # restore_signals: the child starts with the default action for each signal.
    p = subprocess.Popen([KX] + args + ["--json", report], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         env=env, restore_signals=True)
    lines, held = [], threading.Event()

    def read():
        for raw in p.stderr:
            line = raw.decode(errors="replace").rstrip("\n")
            lines.append(line)
            if line.startswith("fault-shim: "):
                held.set()

    reader = threading.Thread(target=read)
    reader.start()
    problems = []
    deadline = time.monotonic() + 10
    if wait == "shim":
        if not held.wait(10):
            problems.append("the held call was never reached")
    else:
        while not handlers_in(p.pid) and p.poll() is None and time.monotonic() < deadline:
            time.sleep(0.0002)
    time.sleep(delay)
    if masks:
        problems += interrupt_masks(p.pid)
    sent = time.monotonic()
    if p.poll() is None:
        p.send_signal(sig)  # this child only, by its own PID
    if sig == signal.SIGPIPE:
        time.sleep(0.2)
        if p.poll() is None:
            sent = time.monotonic()
            p.send_signal(signal.SIGTERM)
    try:
        p.wait(timeout=BOUND_S + 3)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        problems.append("did not end")
    took = time.monotonic() - sent
    reader.join()
    if p.returncode < 0:
        problems.append(f"ended by signal {-p.returncode}")
    elif p.returncode not in allowed:
        problems.append(f"exit {p.returncode}, expected {sorted(allowed)}")
    if took > BOUND_S:
        problems.append(f"took {took:.2f} s after the signal")
    err = "\n".join(lines)
    for bad in ("terminate called", "AddressSanitizer", "runtime error", "ThreadSanitizer"):
        if bad in err:
            problems.append(f"crash text on stderr: {bad}")
    if p.returncode in (0, 4):
        try:
            doc = json.load(open(report))
            errors = list(jsonschema.Draft202012Validator(schema).iter_errors(doc))
            if errors:
                problems.append(f"report does not validate: {errors[0].message}")
            elif doc["exit_code"] not in allowed:
                problems.append(f"report says exit {doc['exit_code']}")
            elif allowed == {4} and doc["exit_code"] != p.returncode:
                problems.append(f"report says exit {doc['exit_code']}, the tool {p.returncode}")
        except (OSError, ValueError) as e:
            problems.append(f"no valid report: {e}")
    left = sorted(set(os.listdir(tmp)) - {"report.json"})
    if left:
        problems.append(f"files left beside the report: {left}")
    return problems


def main():
    failed = passed = 0
    with tempfile.TemporaryDirectory(prefix="kx-signals-") as tmp:
        for name, args, faults, wait, delay, allowed in MOMENTS:
            for sig in SIGNALS:
                label = f"{signal.Signals(sig).name} {name}"
                problems = trial(args, faults, wait, delay, allowed, sig, tmp, masks=name == "mid-run")
                if problems:
                    failed += 1
                    print(f"FAIL {label}: " + "; ".join(problems))
                else:
                    passed += 1
                    print(f"ok   {label}")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
