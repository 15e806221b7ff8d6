#!/usr/bin/env bash
# A one-node Slurm on this machine, for the bootstrap's scheduler test
# (tests/testthat/test-boot-slurm.R).  Needs root and Debian's packages.
#
#   bash tools/slurm.sh install   # slurm-wlm and munge from the Debian archive
#   bash tools/slurm.sh start     # config, munged, slurmctld, slurmd; waits for idle
#   bash tools/slurm.sh stop      # stops the three daemons it started
#   bash tools/slurm.sh env       # prints the export line for SLURM_CONF
#
# Everything lives under one directory, $SELVARIN_SLURM_DIR (default
# /tmp/selvarin-slurm): the configuration, a munge key and socket of its own,
# the controller's state, the logs and the daemons' pid files.  Nothing is
# written under /etc, and a munged or Slurm already on the machine is left
# alone, as long as the ports differ (SELVARIN_SLURM_PORT, default 6817, and
# the next one for slurmd).  Clients find this Slurm through SLURM_CONF,
# which `start` prints and tools/test.sh exports.
#
# The node is this machine under its own host name, with all of its cores
# and memory; jobs run as root, with no cgroups and no accounting database.
# Memory is a consumable resource, so a job's --mem request is checked
# against the node's memory when it is scheduled.
#
# Time, measured on the two-core machine that CI runs on (loaded by other
# work at the time): `install` 22 s on a machine without the packages
# (nothing when they are there); `start` 0.6 to 1.1 s from an empty
# directory to the node idle (munged, slurmctld and slurmd come up at once;
# the script polls sinfo every half second, for at most
# $SELVARIN_SLURM_WAIT = 120 s); `stop` about 6 s, most of it slurmd's exit.
# A job of the scheduler tests (R start-up, batchtools, one chunk) takes
# 2 to 7 s.
set -euo pipefail

dir=${SELVARIN_SLURM_DIR:-/tmp/selvarin-slurm}
port=${SELVARIN_SLURM_PORT:-6817}
conf="$dir/slurm.conf"
socket="$dir/munge/munge.socket"
wait_idle=${SELVARIN_SLURM_WAIT:-120}

die() { echo "tools/slurm.sh: $*" >&2; exit 1; }

install_packages() {
  local missing=""
  for p in slurm-wlm munge; do
    dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
  done
  [ -z "$missing" ] && return 0
  [ "$(id -u)" = 0 ] || die "installing$missing needs root"
  echo "Installing Debian packages:$missing"
  apt-get update -qq </dev/null
  # The packages' maintainer scripts try to start the system's own services;
  # without an init system that only prints a refusal.
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    $missing </dev/null >/dev/null
}

write_config() {
  local host cpus mem
  host=$(hostname -s)
  cpus=$(nproc)
  # slurmd refuses a node that claims more memory than it finds
  mem=$(slurmd -C | sed -n 's/.*RealMemory=\([0-9]*\).*/\1/p')
  mkdir -p "$dir/state" "$dir/spool" "$dir/log" "$dir/munge"
  chmod 700 "$dir/munge"
  cat >"$conf" <<EOF
# Written by tools/slurm.sh: a one-node cluster for the package's tests.
ClusterName=selvarin
SlurmctldHost=$host
SlurmctldPort=$port
SlurmdPort=$((port + 1))
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
ReturnToService=2
SlurmctldTimeout=30
SlurmdTimeout=30
MinJobAge=300
KillWait=5
NodeName=$host CPUs=$cpus RealMemory=$mem State=UNKNOWN
PartitionName=debug Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
  if [ ! -s "$dir/munge/munge.key" ]; then
    dd if=/dev/urandom of="$dir/munge/munge.key" bs=1024 count=1 status=none
    chmod 400 "$dir/munge/munge.key"
  fi
}

running() { [ -s "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }

start() {
  command -v slurmctld >/dev/null && command -v munged >/dev/null ||
    die "Slurm or munge is not installed; run: bash tools/slurm.sh install"
  [ "$(id -u)" = 0 ] || die "the daemons run as root here; run as root"
  local t0=$SECONDS
  write_config
  export SLURM_CONF="$conf"
  running "$dir/munged.pid" ||
    munged --force --socket="$socket" --key-file="$dir/munge/munge.key" \
      --pid-file="$dir/munged.pid" --seed-file="$dir/munge/munged.seed" \
      --log-file="$dir/log/munged.log"
  # -c: no state from an earlier run of this directory
  running "$dir/slurmctld.pid" || slurmctld -c -f "$conf"
  running "$dir/slurmd.pid" || slurmd -f "$conf"
  local state=""
  while [ $((SECONDS - t0)) -lt "$wait_idle" ]; do
    state=$(sinfo -h -N -o '%t' 2>/dev/null | head -n 1 || true)
    case "$state" in
      idle|mix|alloc) break ;;
      down*|drain*|fail*)
        # a node that came up before the controller had its config is
        # brought back once
        scontrol update nodename="$(hostname -s)" state=resume 2>/dev/null || true ;;
    esac
    sleep 0.5
  done
  case "$state" in
    idle|mix|alloc) ;;
    *)
      echo "tools/slurm.sh: the node is not idle after ${wait_idle} s (state: '${state:-none}')" >&2
      for f in "$dir"/log/*.log; do echo "--- $f"; tail -n 20 "$f"; done >&2
      exit 1 ;;
  esac
  echo "Slurm is up: node $(hostname -s) $state after $((SECONDS - t0)) s; export SLURM_CONF=$conf"
}

stop_daemon() {
  local pidfile=$1 pid i
  running "$pidfile" || return 0
  pid=$(cat "$pidfile")
  kill "$pid" 2>/dev/null || true
  for i in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.2
  done
  kill -KILL "$pid" 2>/dev/null || true
}

stop() {
  export SLURM_CONF="$conf"
  # jobs left over would outlive slurmd
  [ -s "$conf" ] && running "$dir/slurmctld.pid" && scancel --user=root 2>/dev/null || true
  stop_daemon "$dir/slurmd.pid"
  stop_daemon "$dir/slurmctld.pid"
  stop_daemon "$dir/munged.pid"
  echo "Slurm stopped"
}

case "${1:-}" in
  install) install_packages ;;
  start) start ;;
  stop) stop ;;
  env) echo "export SLURM_CONF=$conf" ;;
  *) die "usage: bash tools/slurm.sh install|start|stop|env" ;;
esac
