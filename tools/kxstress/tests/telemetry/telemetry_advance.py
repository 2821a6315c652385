#!/usr/bin/env python3
"""Advances the counters and sensors of a fixture tree as a machine under load
would, every 0.2 s while the kxstress process PID runs (at most 30 s).

  telemetry_advance.py ROOT SCENARIO PID

Scenarios:
  intel-mce  CPU 0 runs at 1.5x the MPERF rate, CPU 1 at 0.5x; core 4 heats up;
             at step 3 core 0 and the package throttle once (a thermal
             interrupt on every CPU); at step 4 CPU 2
             takes one machine-check exception. Machine-check polls (MCP)
             tick all along: they are not errors.
  intel-hot  core 0 heats by 4 C a step from 60 C.
  amd        Tctl rises; at step 3 CPU 1 takes a deferred error; at step 4
             DIMM 1 of mc0 corrects one error; the package energy counter wraps.
  cpu-leaves (epyc-2s) at step 3 CPU 5 takes a deferred error; at step 7
             (1.4 s) it goes offline: its column in /proc/interrupts and its
             topology are gone.
  edac-reset (intel-2s, mc0's ce counts at 5) at step 7 mc0, dimm0 and
             csrow0 are reset to 0; at step 12 they count 3.

Every file is replaced whole (written beside it, then renamed), so kxstress
never reads half a file.
"""
import os
import shutil
import sys
import time

root, scenario, pid = sys.argv[1], sys.argv[2], int(sys.argv[3])


def path(rel):
    return os.path.join(root, rel)


def write(rel, text):
    tmp = path(rel) + ".tmp"
    with open(tmp, "w") as f:
        f.write(text + "\n")
    os.replace(tmp, path(rel))


def read(rel):
    with open(path(rel)) as f:
        return f.read()


def bump_interrupt(name, cpu, by):
    lines = read("proc/interrupts").splitlines()
    cols = len(lines[0].split())
    for i, line in enumerate(lines):
        words = line.split()
        if words and words[0] == name + ":":
            counts = [int(w) for w in words[1:1 + cols]]
            if cpu is None:
                counts = [c + by for c in counts]
            else:
                counts[cpu] += by
            desc = line.split(None, 1 + cols)[1 + cols]
            lines[i] = "%4s:" % name + "".join("%11d" % c for c in counts) + "   " + desc
    write("proc/interrupts", "\n".join(lines))


def drop_cpu(cpu):
    """CPU `cpu` goes offline: the kernel drops its column and its topology."""
    lines = read("proc/interrupts").splitlines()
    col = lines[0].split().index("CPU%d" % cpu)
    out = []
    for line in lines:
        at = 5 + 11 * col
        if line[at:at + 11].strip().isdigit() or line.split()[col:col + 1] == ["CPU%d" % cpu]:
            line = line[:at] + line[at + 11:]
        out.append(line)
    write("proc/interrupts", "\n".join(out))
    shutil.rmtree(path(CPU % cpu + "topology"), ignore_errors=True)
    write(CPU % cpu + "online", "0")


def bump(rel, by):
    write(rel, str(int(read(rel)) + by))


def alive():
    try:
        os.kill(pid, 0)
        return True
    except OSError:
        return False


MSR = "sys/bus/event_source/devices/msr/fixture/cpu%d"
CPU = "sys/devices/system/cpu/cpu%d/"


def advance_msr(per_cpu):
    for cpu, (a, m) in enumerate(per_cpu):
        aperf, mperf = (int(w) for w in read(MSR % cpu).split())
        write(MSR % cpu, "%d %d" % (aperf + a, mperf + m))


def step_intel_mce(s):
    advance_msr([(3_000_000, 2_000_000), (1_000_000, 2_000_000), (2_000_000, 2_000_000), (2_000_000, 2_000_000)])
    core4 = min(45 + 2 * s, 80)
    write("sys/class/hwmon/hwmon2/temp6_input", str(core4 * 1000))
    write("sys/class/hwmon/hwmon2/temp1_input", str((core4 + 1) * 1000))
    bump_interrupt("MCP", None, 1)
    bump("sys/class/powercap/intel-rapl:0/energy_uj", 20_000_000)
    if s == 3:
        # The kernel counts throttling in the thermal interrupt: TRM first.
        bump_interrupt("TRM", None, 1)
        for cpu in (0, 2):
            bump(CPU % cpu + "thermal_throttle/core_throttle_count", 1)
        for cpu in range(4):
            bump(CPU % cpu + "thermal_throttle/package_throttle_count", 1)
    if s == 4:
        bump_interrupt("MCE", 2, 1)


def step_intel_hot(s):
    write("sys/class/hwmon/hwmon2/temp2_input", str((60 + 4 * s) * 1000))


def step_amd(s):
    advance_msr([(3_700_000, 3_700_000)] * 4)
    write("sys/class/hwmon/hwmon1/temp1_input", str(min(52 + s, 85) * 1000))
    energy = "sys/class/powercap/intel-rapl:0/energy_uj"
    top = int(read("sys/class/powercap/intel-rapl:0/max_energy_range_uj"))
    write(energy, str((int(read(energy)) + 300_000) % (top + 1)))
    if s == 3:
        bump_interrupt("DFR", 1, 1)
    if s == 4:
        bump("sys/devices/system/edac/mc/mc0/ce_count", 1)
        bump("sys/devices/system/edac/mc/mc0/dimm1/dimm_ce_count", 1)


def step_cpu_leaves(s):
    if s == 3:
        bump_interrupt("DFR", 5, 1)
    if s == 7:
        drop_cpu(5)


def step_edac_reset(s):
    mc = "sys/devices/system/edac/mc/mc0/"
    for at, value in ((7, "0"), (12, "3")):
        if s == at:
            for f in ("ce_count", "dimm0/dimm_ce_count", "csrow0/ce_count"):
                write(mc + f, value)


step = {"intel-mce": step_intel_mce, "intel-hot": step_intel_hot, "amd": step_amd, "cpu-leaves": step_cpu_leaves,
        "edac-reset": step_edac_reset}[scenario]
deadline = time.monotonic() + 30
s = 0
while alive() and time.monotonic() < deadline:
    time.sleep(0.2)
    s += 1
    step(s)
