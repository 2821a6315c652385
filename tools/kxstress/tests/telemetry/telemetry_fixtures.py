#!/usr/bin/env python3
"""Writes the server fixture trees under fixtures/ (committed; run again after
changing this file). Each is shaped after what the kernel drivers build:

  intel-2s   two Xeon sockets: coretemp.0 and coretemp.1, each its own hwmon
             (symlinks from /sys/class/hwmon, as the kernel makes them), the
             same core ids in both packages; CPU 7 offline (no topology, no
             column in /proc/interrupts); skx_edac controllers with dimmN and,
             as distributions build EDAC, the legacy csrowN beside them;
             /proc/interrupts longer than one page, the machine-check lines
             after all the numbered interrupts; RAPL package zones with
             their dram subzone (intel-rapl:N:0), the memory's energy.
  epyc-2s    two EPYC (Zen 2/3) sockets: one k10temp per socket at PCI
             0000:00:18.3 and 0000:00:19.3, numbered hwmon1 for socket 1 and
             hwmon2 for socket 0 (an nvme sensor took hwmon0); Tctl and Tccd
             labels; amd_energy Esocket counters and no RAPL powercap.
  genoa-1s   one EPYC 9004 socket cut to four CCDs of two cores: k10temp
             at 0000:00:18.3 with Tctl and the CCDs present, Tccd1, Tccd3,
             Tccd5 and Tccd7 (the labels follow the physical CCD, which a
             smaller part leaves out); each CCD one L3 (cache/index3, its
             id and shared_cpu_list), the siblings numbered after all first
             threads; RAPL package energy (AMD has no dram domain).
  naples-2s  two EPYC 7001 sockets of four dies each: eight k10temp, one per
             die at 0000:00:18.3 .. 0000:00:1f.3, a NUMA node per die; a
             4.15-era kernel, whose k10temp has temp1_input and no label.

  telemetry_fixtures.py [FIXTURES_DIR]
"""
import os
import shutil
import sys

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")


def write(root, rel, text):
    p = os.path.join(root, rel)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "w") as f:
        f.write(str(text) + "\n")


def link(root, rel, target):
    p = os.path.join(root, rel)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    os.symlink(target, p)


def hwmon(root, number, device_dir, name, files):
    """hwmonN under device_dir (relative to sys/devices), linked from class/hwmon."""
    d = "sys/devices/%s/hwmon/hwmon%d" % (device_dir, number)
    write(root, d + "/name", name)
    for f, v in files.items():
        write(root, d + "/" + f, v)
    link(root, "sys/class/hwmon/hwmon%d" % number, "../../devices/%s/hwmon/hwmon%d" % (device_dir, number))
    link(root, d + "/device", "../../../" + os.path.basename(device_dir))


def interrupts(online, mce=None, extra_lines=70):
    cols = len(online)
    head = "     " + "".join("%11s" % ("CPU%d" % c) for c in online)
    rows = [head]

    def row(name, counts, desc):
        rows.append("%4s:" % name + "".join("%11d" % c for c in counts) + "  " + desc)

    row("0", [36] + [0] * (cols - 1), " IO-APIC    2-edge      timer")
    for i in range(extra_lines):
        counts = [(i * 7919 + c * 104729) % 100000 for c in range(cols)]
        row(str(24 + i), counts, " PCI-MSI 31457%03d-edge      nvme0q%d" % (i, i))
    named = [("NMI", "Non-maskable interrupts"), ("LOC", "Local timer interrupts"),
             ("SPU", "Spurious interrupts"), ("PMI", "Performance monitoring interrupts"),
             ("IWI", "IRQ work interrupts"), ("RTR", "APIC ICR read retries"),
             ("RES", "Rescheduling interrupts"), ("CAL", "Function call interrupts"),
             ("TLB", "TLB shootdowns"), ("TRM", "Thermal event interrupts"),
             ("THR", "Threshold APIC interrupts"), ("DFR", "Deferred Error APIC interrupts"),
             ("MCE", "Machine check exceptions"), ("MCP", "Machine check polls")]
    for name, desc in named:
        v = {"LOC": 1234567, "MCP": 342, "RES": 4321, "CAL": 99}.get(name, 0)
        row(name, [v] * cols, "  " + desc)
    rows.append(" ERR:          0")
    rows.append(" MIS:          0")
    return "\n".join(rows)


def cpu(root, n, package=None, core=None, online=True, throttle=False, khz=2100000):
    d = "sys/devices/system/cpu/cpu%d" % n
    if n != 0:
        write(root, d + "/online", 1 if online else 0)
    if not online:
        return
    write(root, d + "/topology/physical_package_id", package)
    write(root, d + "/topology/core_id", core)
    write(root, d + "/cpufreq/scaling_cur_freq", khz)
    if throttle:
        for f in ("core_throttle_count", "package_throttle_count"):
            write(root, d + "/thermal_throttle/" + f, 0)


def msr(root, cpus, hz):
    base = "sys/bus/event_source/devices/msr"
    write(root, base + "/type", 12)
    for name, ev in (("tsc", 0), ("aperf", 1), ("mperf", 2)):
        write(root, base + "/events/" + name, "event=0x%02x" % ev)
    write(root, base + "/fixture/mperf_hz", hz)
    for c in cpus:
        write(root, base + "/fixture/cpu%d" % c, "1000000 1000000")


def intel_2s(root):
    write(root, "proc/cpuinfo", "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz\nflags\t\t: fpu mce mca apic msr")
    # CPUs 0-3: first threads (0, 1 on package 0; 2, 3 on package 1); 4-7 their siblings.
    place = {0: (0, 0), 1: (0, 4), 2: (1, 0), 3: (1, 4), 4: (0, 0), 5: (0, 4), 6: (1, 0), 7: (1, 4)}
    online = [c for c in range(8) if c != 7]
    for c in range(8):
        cpu(root, c, *place[c], online=c in online, throttle=True)
    write(root, "sys/devices/system/cpu/online", "0-6")
    write(root, "sys/devices/system/cpu/possible", "0-7")
    write(root, "proc/interrupts", interrupts(online))
    msr(root, online, 2400000000)
    for pkg in (0, 1):
        files = {"temp1_label": "Package id %d" % pkg, "temp1_input": 40000 + 1000 * pkg,
                 "temp1_crit": 100000, "temp1_max": 90000,
                 "temp2_label": "Core 0", "temp2_input": 38000 + 1000 * pkg,
                 "temp6_label": "Core 4", "temp6_input": 39000 + 1000 * pkg}
        hwmon(root, 1 + pkg, "platform/coretemp.%d" % pkg, "coretemp", files)
    hwmon(root, 0, "virtual/thermal/thermal_zone0", "acpitz", {"temp1_input": 27800})
    for mc in (0, 1):
        d = "sys/devices/system/edac/mc/mc%d" % mc
        write(root, d + "/mc_name", "Skylake Socket#%d IMC#0" % mc)
        write(root, d + "/ce_count", 0)
        write(root, d + "/ue_count", 0)
        write(root, d + "/ce_noinfo_count", 0)
        write(root, d + "/ue_noinfo_count", 0)
        for i in (0, 1):
            label = "CPU_SrcID#%d_MC#0_Chan#%d_DIMM#0" % (mc, i)
            write(root, d + "/dimm%d/dimm_label" % i, label)
            write(root, d + "/dimm%d/dimm_ce_count" % i, 0)
            write(root, d + "/dimm%d/dimm_ue_count" % i, 0)
            write(root, d + "/dimm%d/size" % i, 16384)
            # The legacy view of the same counters.
            write(root, d + "/csrow%d/ce_count" % i, 0)
            write(root, d + "/csrow%d/ue_count" % i, 0)
            write(root, d + "/csrow%d/ch0_ce_count" % i, 0)
            write(root, d + "/csrow%d/ch0_dimm_label" % i, label)
            write(root, d + "/csrow%d/size_mb" % i, 16384)
    for pkg in (0, 1):
        z = "sys/class/powercap/intel-rapl:%d" % pkg
        write(root, z + "/name", "package-%d" % pkg)
        write(root, z + "/energy_uj", 1000000)
        write(root, z + "/max_energy_range_uj", 262143328850)
        write(root, z + ":0/name", "dram")
        write(root, z + ":0/energy_uj", 500000)
        write(root, z + ":0/max_energy_range_uj", 65712999613)


def genoa_1s(root):
    write(root, "proc/cpuinfo", "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC 9124 16-Core Processor\nflags\t\t: fpu mce mca apic msr")
    online = list(range(16))
    ccds = (0, 2, 4, 6)  # physical CCD index of each CCD present
    for c in online:
        first = c % 8
        ccd = ccds[first // 2]
        cpu(root, c, 0, ccd * 8 + first % 2)
        cache = "sys/devices/system/cpu/cpu%d/cache/index3" % c
        write(root, cache + "/level", 3)
        write(root, cache + "/id", ccd)
        write(root, cache + "/shared_cpu_list", "%d-%d,%d-%d" % (first // 2 * 2, first // 2 * 2 + 1,
                                                                first // 2 * 2 + 8, first // 2 * 2 + 9))
    write(root, "sys/devices/system/cpu/online", "0-15")
    write(root, "proc/interrupts", interrupts(online, extra_lines=10))
    files = {"temp1_label": "Tctl", "temp1_input": 60000}
    for i, ccd in enumerate(ccds):
        files["temp%d_label" % (ccd + 3)] = "Tccd%d" % (ccd + 1)
        files["temp%d_input" % (ccd + 3)] = 50000 + 1000 * i
    hwmon(root, 0, "pci0000:00/0000:00:18.3", "k10temp", files)
    z = "sys/class/powercap/intel-rapl:0"
    write(root, z + "/name", "package-0")
    write(root, z + "/energy_uj", 1000000)
    write(root, z + "/max_energy_range_uj", 65712999613)


def epyc_2s(root):
    write(root, "proc/cpuinfo", "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC 7543 32-Core Processor\nflags\t\t: fpu mce mca apic msr")
    online = list(range(8))
    for c in online:
        cpu(root, c, c // 4, c % 4)
    write(root, "sys/devices/system/cpu/online", "0-7")
    write(root, "proc/interrupts", interrupts(online))
    msr(root, online, 2800000000)
    hwmon(root, 0, "pci0000:00/0000:00:01.1/0000:01:00.0/nvme/nvme0", "nvme",
          {"temp1_label": "Composite", "temp1_input": 41850})
    # Socket 1 probed first: hwmon1 is 0000:00:19.3.
    for number, slot, pkg in ((1, 0x19, 1), (2, 0x18, 0)):
        files = {"temp1_label": "Tctl", "temp1_input": 50000 + 1000 * pkg,
                 "temp3_label": "Tccd1", "temp3_input": 48000 + 1000 * pkg,
                 "temp4_label": "Tccd3", "temp4_input": 47000 + 1000 * pkg}
        hwmon(root, number, "pci0000:00/0000:00:%02x.3" % slot, "k10temp", files)
    files = {}
    for core in range(8):
        files["energy%d_label" % (core + 1)] = "Ecore%03d" % core
        files["energy%d_input" % (core + 1)] = 1000000
    for sock in (0, 1):
        files["energy%d_label" % (9 + sock)] = "Esocket%d" % sock
        files["energy%d_input" % (9 + sock)] = 50000000 + sock
    hwmon(root, 3, "platform/amd_energy.0", "amd_energy", files)
    d = "sys/devices/system/edac/mc/mc0"
    write(root, d + "/mc_name", "F19h")
    write(root, d + "/ce_count", 0)
    write(root, d + "/ue_count", 0)
    write(root, d + "/dimm0/dimm_ce_count", 0)
    write(root, d + "/dimm0/dimm_ue_count", 0)
    write(root, d + "/dimm0/dimm_label", "mc#0csrow#0channel#0")


def naples_2s(root):
    write(root, "proc/cpuinfo", "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC 7601 32-Core Processor\nflags\t\t: fpu mce mca apic msr")
    online = list(range(16))
    for c in online:
        die = c // 2
        cpu(root, c, die // 4, (die % 4) * 4 + c % 2)
    write(root, "sys/devices/system/cpu/online", "0-15")
    write(root, "proc/interrupts", interrupts(online, extra_lines=20))
    for die in range(8):
        write(root, "sys/devices/system/node/node%d/cpulist" % die, "%d-%d" % (2 * die, 2 * die + 1))
        hwmon(root, die, "pci0000:00/0000:00:%02x.3" % (0x18 + die), "k10temp",
              {"temp1_input": 40000 + 1000 * die, "temp1_max": 70000})


for name, make in (("intel-2s", intel_2s), ("epyc-2s", epyc_2s), ("genoa-1s", genoa_1s), ("naples-2s", naples_2s)):
    root = os.path.join(out, name)
    shutil.rmtree(root, ignore_errors=True)
    make(root)
