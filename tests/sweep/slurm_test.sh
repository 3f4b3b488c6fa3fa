#!/usr/bin/env bash
# A 40-run sweep as a Slurm job array of 4 tasks gives the local backend's
# summary, bit for bit in the metrics. Starts a private single-node cluster
# (munged, slurmctld, slurmd; configuration, state and keys in a temporary
# folder, loopback ports only) and stops every daemon by its process id.
# Usage: slurm_test.sh ZELHOST MANIFEST BASE_NETLIST. Exit 77: skipped.
set -uo pipefail
zelhost=$1 manifest=$2 base=$(realpath "$3")

skip() { echo "SKIPPED: $*" >&2; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "starting munged, slurmctld and slurmd needs root (CI runs as root)"
for d in munged mungekey slurmctld slurmd sbatch squeue; do
  command -v "$d" >/dev/null || [ -x "/usr/sbin/$d" ] || skip "$d is not installed (scripts/setup.sh installs munge, slurmctld, slurmd, slurm-client)"
done
export PATH="$PATH:/usr/sbin"

tmp=$(mktemp -d /tmp/zel-slurm-XXXXXX)
pids=()
descendants() {  # every process below $1, deepest first
  local c
  for c in $(ps -o pid= --ppid "$1" 2>/dev/null); do descendants "$c"; echo "$c"; done
}
stop_all() {
  local p c all=()
  for p in "${pids[@]}"; do
    for c in $(descendants "$p"); do all+=("$c"); kill -KILL "$c" 2>/dev/null; done
    kill -TERM "$p" 2>/dev/null
  done
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  for c in "${all[@]}"; do
    for _ in $(seq 50); do kill -0 "$c" 2>/dev/null || break; sleep 0.1; done
  done
  rm -rf "$tmp"
}
trap stop_all EXIT
fail() { echo "FAILED: $*" >&2; for f in "$tmp"/*.log; do echo "== $f" >&2; tail -20 "$f" >&2; done; exit 1; }

# A free loopback port: none listening on it (hex in /proc/net/tcp).
free_port() {
  local p
  while :; do
    p=$(( 20000 + RANDOM % 30000 ))
    grep -qi ":$(printf '%04X' "$p") " /proc/net/tcp /proc/net/tcp6 2>/dev/null || { echo "$p"; return; }
  done
}
ctld_port=$(free_port)
slurmd_port=$(free_port)
while [ "$slurmd_port" = "$ctld_port" ]; do slurmd_port=$(free_port); done

mkdir -p "$tmp/state" "$tmp/spool" "$tmp/munge"
chmod 700 "$tmp/munge"
mungekey --create --keyfile="$tmp/munge/munge.key" >/dev/null 2>&1 || dd if=/dev/urandom of="$tmp/munge/munge.key" bs=1024 count=1 2>/dev/null
chmod 400 "$tmp/munge/munge.key"
munged -F -f --socket="$tmp/munge/munge.socket" --key-file="$tmp/munge/munge.key" --pid-file="$tmp/munge/munged.pid" \
  --log-file="$tmp/munged.log" --seed-file="$tmp/munge/munged.seed" >"$tmp/munged.out.log" 2>&1 &
pids+=($!)

cpus=$(nproc); [ "$cpus" -gt 4 ] && cpus=4
cat > "$tmp/slurm.conf" <<CONF
ClusterName=zeltest
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$tmp/munge/munge.socket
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
ReturnToService=2
SlurmdTimeout=30
NodeName=zelnode NodeHostname=localhost NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=zel Nodes=zelnode Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF="$tmp/slurm.conf"
for _ in $(seq 50); do [ -S "$tmp/munge/munge.socket" ] && break; sleep 0.1; done
[ -S "$tmp/munge/munge.socket" ] || { tail -5 "$tmp/munged.log" >&2; skip "munged did not start"; }
slurmctld -D -i -f "$SLURM_CONF" >"$tmp/slurmctld.out.log" 2>&1 &
pids+=($!)
slurmd -D -N zelnode -f "$SLURM_CONF" >"$tmp/slurmd.out.log" 2>&1 &
pids+=($!)
up=""
for _ in $(seq 100); do
  if sinfo -h -N -o '%T' 2>/dev/null | grep -qE '^(idle|mixed|allocated)'; then up=1; break; fi
  sleep 0.2
done
[ -n "$up" ] || { for f in "$tmp"/slurm*.log; do echo "== $f" >&2; tail -10 "$f" >&2; done; skip "the private Slurm cluster did not come up"; }
echo "Slurm cluster up: slurmctld on 127.0.0.1:$ctld_port, slurmd on :$slurmd_port, $cpus CPUs"

# 40 runs: 4 inertias x 5 final frequencies x 2 draws of the stator resistance.
work="$tmp/work"
mkdir -p "$work"
cat > "$work/drive.toml" <<SWEEP
[sweep]
base = "$base"
runs = 2
seed = 3
[[axis]]
name = "motor.J"
values = [1e-3, 2e-3, 3e-3, 4e-3]
[[axis]]
name = "input.src.freq.to"
linspace = { from = 6.0, to = 10.0, count = 5 }
[[axis]]
name = "motor.Rs"
uniform = { from = 0.4, to = 0.6 }
[[metric]]
name = "w_final"
kind = "final"
var = "motor.w"
[[metric]]
name = "t_half"
kind = "crossing"
var = "motor.w"
level = 5.0
[[metric]]
name = "tau_rms"
kind = "rms"
var = "motor.tau"
SWEEP

"$zelhost" --manifest "$manifest" sweep "$work/drive.toml" --output "$work/local" --jobs 4 --quiet \
  || fail "the local sweep failed"
"$zelhost" --manifest "$manifest" sweep "$work/drive.toml" --output "$work/slurm" --slurm --array-size 4 --wait \
  || fail "the Slurm sweep failed"
n=$(ls "$work"/slurm/slurm/task-*.csv | wc -l)
[ "$n" -eq 4 ] || fail "expected 4 array task chunks, found $n"
for i in 0 1 2 3; do
  rows=$(grep -c '^[0-9]' "$work/slurm/slurm/task-$i.csv")
  [ "$rows" -eq 10 ] || fail "array task $i ran $rows runs, expected 10"
done
# Everything but the wall time, bit for bit.
strip() { cut -d, -f1-8,10- "$1"; }  # all but wall_time
diff <(strip "$work/local/summary.csv") <(strip "$work/slurm/summary.csv") >"$tmp/diff.log" \
  || fail "the summaries differ: $(head -5 "$tmp/diff.log")"
rows=$(grep -c '^[0-9]' "$work/slurm/summary.csv")
[ "$rows" -eq 40 ] || fail "expected 40 rows in the merged summary, found $rows"
grep -q ',ok,' "$work/slurm/summary.csv" || fail "no run completed"
echo "40 runs as a job array of 4 tasks: the summary equals the local backend's"

# Submitted without waiting: a dependent job merges the chunks once the array is done.
"$zelhost" --manifest "$manifest" sweep "$work/drive.toml" --output "$work/async" --slurm --array-size 4 --quiet \
  || fail "the Slurm submission failed"
for _ in $(seq 600); do [ -z "$(squeue -h -o %i 2>/dev/null)" ] && break; sleep 0.2; done
[ -z "$(squeue -h -o %i)" ] || fail "the array and its merge job did not finish"
diff <(strip "$work/local/summary.csv") <(strip "$work/async/summary.csv") >"$tmp/diff.log" \
  || fail "the merge job's summary differs: $(head -5 "$tmp/diff.log")"
echo "without --wait, the merge job wrote the same summary"
