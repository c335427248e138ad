#!/usr/bin/env bash
# The farm end to end on a one-node Slurm cluster started here: a 12-frame sequence in four
# chunks must equal a local render byte for byte, --resume must resubmit only the chunks
# whose frames were deleted, and status must report a failed chunk and refuse a damaged
# record. Usage: slurm-test.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
vorn="$build/bin/vorn"

need=()
for p in slurm-wlm munge; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

work=$(mktemp -d /tmp/vorn-slurm.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# munge with its own key and socket.
mkdir -p "$work/munge"
dd if=/dev/urandom of="$work/munge/key" bs=1024 count=1 status=none
chmod 600 "$work/munge/key"
munged --force -f --key-file="$work/munge/key" -S "$work/munge/socket" --pid-file="$work/munge/pid" \
  --log-file="$work/munge/log" --seed-file="$work/munge/seed"
pids+=("$(cat "$work/munge/pid")")

mkdir -p "$work/state" "$work/spool"
cpus=$(( $(nproc) < 4 ? $(nproc) : 4 ))
cat > "$work/slurm.conf" <<CONF
ClusterName=vorntest
SlurmctldHost=localhost(127.0.0.1)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$work/munge/socket
CredType=cred/munge
SlurmctldPort=16817
SlurmdPort=16818
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
ReturnToService=2
MpiDefault=none
NodeName=vornnode NodeAddr=127.0.0.1 NodeHostname=$(hostname) CPUs=$cpus State=UNKNOWN
PartitionName=vorn Nodes=vornnode Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF="$work/slurm.conf"
slurmctld -D -i >"$work/ctld.out" 2>&1 &
pids+=("$!")
slurmd -D -N vornnode >"$work/d.out" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do
  sinfo -h -o %T 2>/dev/null | grep -q -E '^(idle|mixed|allocated)' && break
  sleep 0.3
done
sinfo -h -o %T | grep -q -E '^(idle|mixed|allocated)' || { echo "slurm did not come up"; cat "$work"/*.log; exit 1; }

wait_for() {  # wait_for JOB: until the queue has none of its tasks
  for _ in $(seq 600); do
    [ -z "$(squeue -h -j "$1" 2>/dev/null)" ] && return 0
    sleep 0.2
  done
  echo "job $1 did not finish"; exit 1
}

"$vorn" demo --out "$work/demo" -q >/dev/null
mkdir -p "$work/local" "$work/farm"
"$vorn" render threshold -i "$work/demo/sample.png" -o "$work/local/o.%04d.png" --frames 0-11 \
  --key Amount@0=0 --key Amount@11=1 --save-flow "$work/shot.flow" -q

export XDG_STATE_HOME="$work/statehome"
out=$("$vorn" farm submit --flow "$work/shot.flow" --frames 0-11 --chunk 3 -o "$work/farm/o.%04d.png")
echo "$out"
job=$(echo "$out" | sed -n 's/^submitted job \([0-9]*\):.*/\1/p')
wait_for "$job"
"$vorn" farm status "$job"

passed=0 failed=0
check() {  # check NAME CONDITION...
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $name"; fi
}
same_frames() {
  for f in "$work"/local/o.*.png; do cmp -s "$f" "$work/farm/$(basename "$f")" || return 1; done
}
check "farm frames equal the local render" same_frames

rm "$work/farm/o.0004.png" "$work/farm/o.0010.png"
keep=$(stat -c %Y.%s "$work/farm/o.0000.png")
sleep 1.1
out=$("$vorn" farm submit --resume --flow "$work/shot.flow" --frames 0-11 --chunk 3 -o "$work/farm/o.%04d.png")
echo "$out"
check "resume submits only the two chunks" grep -q "2 of 4 chunks" <<<"$out"
check "resume script names chunks 1 and 3" grep -q -- "--array=1,3" "$work"/farm-logs/*.sh
job2=$(echo "$out" | sed -n 's/^submitted job \([0-9]*\):.*/\1/p')
wait_for "$job2"
check "resumed frames equal the local render" same_frames
check "finished frames were not rendered again" test "$keep" = "$(stat -c %Y.%s "$work/farm/o.0000.png")"
check "status counts every chunk and frame" sh -c "'$vorn' farm status $job2 | grep -q '2 done, 0 running, 0 pending, 0 failed chunks; 12 of 12 frames present'"
# A task that fails (frame 4's input is missing) is reported with its chunk and log, and
# keeps the frame it finished before failing.
mkdir -p "$work/seqin" "$work/broken"
for f in 0 1 2 3 5; do cp "$work/demo/sample.png" "$work/seqin/in.000$f.png"; done
"$vorn" render threshold -i "$work/seqin/in.%04d.png" -o "$work/broken/o.%04d.png" --time 0 \
  --save-flow "$work/broken.flow" -q
out=$("$vorn" farm submit --flow "$work/broken.flow" --frames 0-5 --chunk 3 -o "$work/broken/o.%04d.png")
job3=$(echo "$out" | sed -n 's/^submitted job \([0-9]*\):.*/\1/p')
wait_for "$job3"
status=$("$vorn" farm status "$job3" || true)
echo "$status"
check "a failed chunk is reported with its log" grep -q "failed: chunk 1 (frames 3-5) .*log .*vorn-${job3}_1.log" <<<"$status"
check "the failed chunk keeps its finished frame" test -f "$work/broken/o.0003.png"
# A damaged record is refused, not looped over: this chunk would be a million million frames.
mkdir -p "$XDG_STATE_HOME/vorn/farm"
printf '{"chunks":[[0,1000000000000000]],"tasks":[0],"output":"%s","log_dir":"%s"}' \
  "$work/farm/o.%04d.png" "$work/farm-logs" >"$XDG_STATE_HOME/vorn/farm/999999.json"
rc=0
status=$(timeout 60 "$vorn" farm status 999999 2>&1) || rc=$?
echo "$status"
check "a damaged record is refused at once with exit 1" test "$rc" -eq 1
check "the refusal names the record and its fault" grep -q "999999.json) is damaged: chunk 0" <<<"$status"
echo "farm on slurm: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
