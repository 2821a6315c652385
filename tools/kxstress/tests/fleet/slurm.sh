#!/bin/sh
# A one-node Slurm cluster of its own (munged, slurmctld, slurmd on
# 127.0.0.1, configuration and state in a temporary directory): an array job
# runs kxstress verify --json and kxstress merge reads the results; then the
# health check, the shipped slurm-health-check running kxstress, meets a
# faulty core and drains the node, as sinfo shows.
#   slurm.sh KXSTRESS HEALTH_CHECK FAULT
# FAULT is the command of a kxstress that sees a faulty core on CPU BAD
# (the word BAD in it is replaced by the CPU the test picks), e.g.
# "env KXSTRESS_INJECT=cpu=BAD,check=sse2,op=1000,bit=7 build/.../kxstress_inject".
set -u
kx=$1
health_check=$2
fault=$3
tmp=$(mktemp -d /tmp/kx-slurm.XXXXXX)
chmod 755 "$tmp"
pids=""
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

stop() {
  kill "$1" 2>/dev/null
  i=0
  while kill -0 "$1" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
  kill -9 "$1" 2>/dev/null
}

# Every daemon is stopped by its own PID, pass or fail, the last started
# first: slurmd (no new health checks), then any health check still running,
# then slurmctld and munged.
cleanup() {
  for pid in $pids; do order="$pid ${order:-}"; done
  for pid in ${order:-}; do
    stop "$pid"
    if [ "$pid" = "${slurmd_pid:-}" ] && [ -f "$tmp/health-check.pids" ]; then
      for hc in $(cat "$tmp/health-check.pids"); do
        i=0
        while kill -0 "$hc" 2>/dev/null && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
        kill -9 "$hc" 2>/dev/null
      done
    fi
  done
  if [ "$failures" -ne 0 ]; then
    for log in "$tmp"/*.log; do echo "--- $log"; tail -n 20 "$log"; done
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# wait_for SECONDS DESCRIPTION COMMAND...: polls until COMMAND succeeds.
wait_for() {
  limit=$(($1 * 10))
  what=$2
  shift 2
  i=0
  until "$@" >/dev/null 2>&1; do
    i=$((i + 1))
    if [ $i -ge $limit ]; then
      fail "timed out waiting for $what"
      return 1
    fi
    sleep 0.1
  done
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# munge, with its own key and socket.
mkdir -p "$tmp/munge" && chmod 711 "$tmp/munge"
dd if=/dev/urandom of="$tmp/munge/munge.key" bs=1024 count=1 2>/dev/null
chmod 400 "$tmp/munge/munge.key"
munged -F --force --key-file="$tmp/munge/munge.key" --socket="$tmp/munge/munge.socket" \
  --pid-file="$tmp/munge/munged.pid" --log-file="$tmp/munged.log" --seed-file="$tmp/munge/seed" \
  >>"$tmp/munged.log" 2>&1 &
pids="$pids $!"
wait_for 10 "munged" test -S "$tmp/munge/munge.socket" || exit 1

# Two CPUs this process may use (one where there is only one); the fault
# appears on the last of them.
pair=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:2])))')
bad=${pair##*,}
count=$(echo "$pair" | tr ',' ' ' | wc -w)
[ "$count" -eq 1 ] && cpus_word=CPU || cpus_word=CPUs

# The cluster: one node, kxnode, on 127.0.0.1.
cpus=$(nproc)
mkdir -p "$tmp/state" "$tmp/spool" "$tmp/results"
export SLURM_CONF="$tmp/slurm.conf"
cat >"$tmp/health-check" <<EOS
#!/bin/sh
# The health check as an operator would install it, with this cluster's
# names; the fault prefix is used while the fault file exists. Its PID is
# kept so that the test's end waits for it.
echo \$\$ >>$tmp/health-check.pids
export SLURM_CONF=$SLURM_CONF PATH=$PATH KXSTRESS_NODE=kxnode KXSTRESS_ARGS="--cpus $pair"
if [ -e $tmp/fault-on ]; then
  export KXSTRESS="$tmp/faulty-kxstress"
else
  export KXSTRESS="$kx"
fi
"$health_check"
echo "health check exit \$?" >>$tmp/health-check.log
EOS
cat >"$tmp/faulty-kxstress" <<EOS
#!/bin/sh
exec $(echo "$fault" | sed "s/BAD/$bad/g") "\$@"
EOS
chmod +x "$tmp/health-check" "$tmp/faulty-kxstress"
cat >"$SLURM_CONF" <<EOF2
ClusterName=kxtest
SlurmctldHost=$(hostname)(127.0.0.1)
SlurmctldPort=$(free_port)
SlurmdPort=$(free_port)
AuthType=auth/munge
AuthInfo=socket=$tmp/munge/munge.socket
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool
SlurmctldPidFile=$tmp/slurmctld.pid
SlurmdPidFile=$tmp/slurmd.pid
SlurmctldLogFile=$tmp/slurmctld.log
SlurmdLogFile=$tmp/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
SwitchType=switch/none
ReturnToService=2
SlurmdTimeout=60
HealthCheckProgram=$tmp/health-check
HealthCheckInterval=2
HealthCheckNodeState=ANY
NodeName=kxnode NodeHostname=$(hostname) NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=test Nodes=kxnode Default=YES MaxTime=5 State=UP
EOF2

slurmctld -D -i -f "$SLURM_CONF" >>"$tmp/slurmctld.log" 2>&1 &
pids="$pids $!"
slurmd -D -N kxnode -f "$SLURM_CONF" >>"$tmp/slurmd.log" 2>&1 &
slurmd_pid=$!
pids="$pids $slurmd_pid"
node_state() { sinfo -h -n kxnode -o %T 2>/dev/null; }
idle() { node_state | grep -qx idle; }
wait_for 30 "the node to come up idle" idle || exit 1

# Batch screening: an array job, one kxstress verify per task; then merge.
cat >"$tmp/screen.sbatch" <<EOS
#!/bin/sh
#SBATCH --job-name=kxstress-screen
#SBATCH --array=0-2
#SBATCH --cpus-per-task=1
#SBATCH --time=2
#SBATCH --output=$tmp/results/slurm-%A_%a.out
"$kx" verify --quick --cpus $pair --json "$tmp/results/verify-\$SLURM_ARRAY_TASK_ID.json"
EOS
sbatch --parsable "$tmp/screen.sbatch" >"$tmp/jobid" || fail "sbatch refused the array job"
three_reports() { [ "$(ls "$tmp"/results/verify-*.json 2>/dev/null | wc -l)" -eq 3 ] && [ -z "$(squeue -h)" ]; }
wait_for 60 "the array job's three reports" three_reports
"$kx" merge "$tmp/results" --since 1h --json "$tmp/fleet.json" >"$tmp/merge.out" 2>&1
code=$?
[ "$code" -eq 0 ] || fail "merge of the array job's reports: exit $code: $(cat "$tmp/merge.out")"
python3 - "$tmp/fleet.json" <<'PY' || fail "the fleet report does not hold the three reports"
import json, sys
f = json.load(open(sys.argv[1]))
assert f["summary"] == {"hosts": 1, "bad": 0, "blinded": 0, "hardware_errors": 0, "incomplete": 0, "refused": 0,
                        "stale": 0, "temperature_limit": 0}, f["summary"]
assert f["hosts"][0]["reports"] == 3 and f["hosts"][0]["status"] == "ok", f["hosts"][0]
PY
tail -n 1 "$tmp/merge.out" | grep -q '^kxstress: PASS merge 1 host, 0 stale$' || fail "merge verdict: $(tail -n 1 "$tmp/merge.out")"
grep -qx "kxstress: PASS verify $count $cpus_word [0-9.]* s" "$tmp"/results/slurm-*_0.out || fail "the job's output lacks the verdict line"

# A faulty core appears: the next health check drains the node.
wait_for 20 "the node to be idle again after the array job" idle || fail "the node is not idle before the fault: $(node_state)"
touch "$tmp/fault-on"
drained() { node_state | grep -q '^drain'; }
wait_for 30 "the health check to drain the node" drained
reason=$(sinfo -h -n kxnode -o %E)
echo "sinfo: kxnode $(node_state): $reason"
case $reason in
"kxstress: FAIL cpu $bad "*"wrong answer"*) ;;
*) fail "drain reason is not kxstress's verdict: '$reason'" ;;
esac

[ "$failures" -eq 0 ] && echo "slurm: array job merged, fault drained the node"
exit "$failures"
