#!/usr/bin/env bash
# The farm end to end on a one-node Slurm cluster started here: a 12-frame sequence in four
# chunks must equal a local render byte for byte, with the job's options reaching Slurm as
# given and a line per frame in the task logs; --resume must resubmit only the chunks whose
# frames were deleted; status (and --json) must report a failed chunk with its log and
# refuse a damaged record; cancel must stop a job; bad options must be refused, sbatch's
# own refusal shown. Usage: slurm-test.sh BUILD_DIR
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
# Two free ports side by side: other clusters may run on this machine.
port_free() { [ -z "$(ss -Hltn "sport = :$1")" ]; }
for port in $(seq 16817 2 16997); do port_free "$port" && port_free $((port + 1)) && break; done
cat > "$work/slurm.conf" <<CONF
ClusterName=vorntest
SlurmctldHost=localhost(127.0.0.1)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$work/munge/socket
CredType=cred/munge
SlurmctldPort=$port
SlurmdPort=$((port + 1))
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
NodeName=vornnode NodeAddr=127.0.0.1 NodeHostname=$(hostname) CPUs=$cpus RealMemory=256 State=UNKNOWN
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
"$vorn" render threshold -i "$work/demo/landscape.png" -o "$work/local/o.%04d.png" --frames 0-11 \
  --key Amount@0=0 --key Amount@11=1 --save-flow "$work/shot.flow" -q

export XDG_STATE_HOME="$work/statehome"
records="$XDG_STATE_HOME/vorn/farm"
submitted() { sed -n 's/^submitted job \([0-9]*\):.*/\1/p' <<<"$1"; }
passed=0 failed=0
check() {  # check NAME CONDITION...
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $name"; fi
}
json() {  # json FILE_OR_- PYTHON_EXPRESSION_OF_j: true when it holds
  python3 -c 'import json, sys; j = json.load(open(sys.argv[1]) if sys.argv[1] != "-" else sys.stdin); sys.exit(0 if eval("(" + sys.argv[2] + ")") else 1)' "$@"
}

# Held at first, so that Slurm's view of the options can be read before it runs. The log
# folder has a space: every option is one argv word of sbatch, never read by a shell.
logs="$work/farm logs"
out=$("$vorn" farm submit --flow "$work/shot.flow" --frames 0-11 --chunk 3 -o "$work/farm/o.%04d.png" --log-dir "$logs" \
  --cpus-per-task 2 --mem 64M --account vornacct --array-throttle 2 --time-limit 0-1:00 \
  --sbatch-arg=--hold --sbatch-arg="--comment=it's \$(not run)")
echo "$out"
job=$(submitted "$out")
show=$(scontrol show job "$job")
has() { grep -qF -- "$1" <<<"$show"; }
check "--array-throttle is the array's %N" has "ArrayTaskId=0-3%2 ArrayTaskThrottle=2"
check "--cpus-per-task reaches Slurm" has "CPUs/Task=2"
check "--mem reaches Slurm" has "MinMemoryNode=64M"
check "--account reaches Slurm" has "Account=vornacct"
check "--time-limit reaches Slurm" has "TimeLimit=01:00:00"
check "an --sbatch-arg reaches Slurm as one word" has "Comment=it's \$(not run)"
check "the logs go to the folder with a space" has "StdOut=$logs/vorn-"
check "the tasks render two frames at once" grep -q -- "--log-frames --jobs 2" "$logs"/*.sh
status=$("$vorn" farm status --json "$job")
check "status --json shows held chunks pending" json - 'j["counts"]["pending"] == 4 and j["frames"] == {"present": 0, "total": 12}' <<<"$status"
scontrol release "$job"
wait_for "$job"
"$vorn" farm status "$job"

same_frames() {
  for f in "$work"/local/o.*.png; do cmp -s "$f" "$work/farm/$(basename "$f")" || return 1; done
}
check "farm frames equal the local render" same_frames
check "each task logs each frame it wrote, with its time" \
  grep -q -E "^frame 4: written $work/farm/o\.0004\.png in [0-9]+\.[0-9]{3} s$" "$logs/vorn-${job}_1.log"
check "the logs name all 12 frames" test "$(cat "$logs"/vorn-"${job}"_*.log | grep -c ': written ')" -eq 12
status=$("$vorn" farm status --json "$job")
check "status --json counts every chunk and frame" \
  json - 'j["job"] == "'"$job"'" and j["counts"]["done"] == 4 and j["frames"] == {"present": 12, "total": 12} and j["failed"] == []
          and [c["status"] for c in j["chunks"]] == ["done"] * 4' <<<"$status"

rm "$work/farm/o.0004.png" "$work/farm/o.0010.png"
keep=$(stat -c %Y.%s "$work/farm/o.0000.png")
sleep 1.1
out=$("$vorn" farm submit --resume --flow "$work/shot.flow" --frames 0-11 --chunk 3 -o "$work/farm/o.%04d.png")
echo "$out"
check "resume submits only the two chunks" grep -q "2 of 4 chunks" <<<"$out"
job2=$(submitted "$out")
check "resume asks for chunks 1 and 3" json "$records/$job2.json" '"--array=1,3" in j["sbatch"]'
wait_for "$job2"
check "resumed frames equal the local render" same_frames
check "finished frames were not rendered again" test "$keep" = "$(stat -c %Y.%s "$work/farm/o.0000.png")"
check "status counts every chunk and frame" sh -c "'$vorn' farm status $job2 | grep -q '2 done, 0 running, 0 pending, 0 failed chunks; 12 of 12 frames present'"
# A task that fails (frame 4's input is missing) is reported with its chunk, its log and the
# log's error, and keeps the frame it finished before failing.
mkdir -p "$work/seqin" "$work/broken"
for f in 0 1 2 3 5; do cp "$work/demo/landscape.png" "$work/seqin/in.000$f.png"; done
"$vorn" render threshold -i "$work/seqin/in.%04d.png" -o "$work/broken/o.%04d.png" --time 0 \
  --save-flow "$work/broken.flow" -q
out=$("$vorn" farm submit --flow "$work/broken.flow" --frames 0-5 --chunk 3 -o "$work/broken/o.%04d.png")
job3=$(submitted "$out")
wait_for "$job3"
status=$("$vorn" farm status "$job3" || true)
echo "$status"
check "a failed chunk is reported with its log" grep -q "failed: chunk 1 (frames 3-5) .*log .*vorn-${job3}_1.log" <<<"$status"
check "a failed chunk's error is shown" grep -q "^ *vorn: error: .*in.0004.png" <<<"$status"
check "the failed chunk keeps its finished frame" test -f "$work/broken/o.0003.png"
rc=0
status=$("$vorn" farm status --json "$job3") || rc=$?
check "status --json exits 1 for a failed chunk" test "$rc" -eq 1
check "status --json names the failed chunk, its log and error" \
  json - '[(f["chunk"], f["log"].endswith("/vorn-'"$job3"'_1.log"), "in.0004.png" in f["error"]) for f in j["failed"]] == [(1, True, True)]
          and j["counts"]["done"] == 1' <<<"$status"
# A damaged record is refused, not looped over: this chunk would be a million million frames.
mkdir -p "$records"
printf '{"chunks":[[0,1000000000000000]],"tasks":[0],"output":"%s","log_dir":"%s"}' \
  "$work/farm/o.%04d.png" "$work/farm-logs" >"$records/999999.json"
rc=0
status=$(timeout 60 "$vorn" farm status 999999 2>&1) || rc=$?
echo "$status"
check "a damaged record is refused at once with exit 1" test "$rc" -eq 1
check "the refusal names the record and its fault" grep -q "999999.json) is damaged: chunk 0" <<<"$status"

# --dependency and cancel: a job held, a second one after it; cancelling stops both.
mkdir -p "$work/held" "$work/after"
jobh=$(submitted "$("$vorn" farm submit --flow "$work/shot.flow" --frames 0-11 --chunk 6 -o "$work/held/o.%04d.png" --sbatch-arg=--hold)")
jobd=$(submitted "$("$vorn" farm submit --flow "$work/shot.flow" --frames 0-11 --chunk 6 -o "$work/after/o.%04d.png" \
  --dependency "afterok:$jobh")")
check "--dependency reaches Slurm" grep -q "Dependency=afterok:${jobh}_\*" <<<"$(scontrol show job "$jobd")"
rc=0
said=$("$vorn" farm cancel "$jobh") || rc=$?
echo "$said"
check "cancel says what it did and exits 0" test "$rc" -eq 0 -a -n "$(grep "^cancelled job $jobh (scancel $jobh)" <<<"$said")"
check "a cancelled job has nothing left to run" test -z "$(squeue -h -j "$jobh" -t PENDING,RUNNING 2>/dev/null)"
"$vorn" farm cancel "$jobd" >/dev/null
check "cancelling the second job stops it" test -z "$(squeue -h -j "$jobd" -t PENDING,RUNNING 2>/dev/null)"
check "no frame of the cancelled jobs was written" test -z "$(find "$work/held" "$work/after" -type f)"
rc=0
said=$("$vorn" farm cancel 424242 2>&1) || rc=$?
check "cancel refuses a job vorn did not submit" test "$rc" -eq 1 -a -n "$(grep "not submitted by vorn farm" <<<"$said")"

# Bad input: refused with nothing submitted; an option sbatch does not know, by sbatch.
queued=$(squeue -h | wc -l) known=$(ls "$records" | wc -l) scripts=$(ls "$work"/farm-logs/*.sh | wc -l)
refused() {  # refused CODE MESSAGE SUBMIT_ARGS...: exits CODE, says MESSAGE, submits nothing
  local code=$1 message=$2 rc=0 said; shift 2
  said=$("$vorn" farm submit --flow "$work/shot.flow" --frames 0-11 -o "$work/farm/o.%04d.png" "$@" 2>&1) || rc=$?
  echo "$said"
  [ "$rc" -eq "$code" ] && grep -qF -- "$message" <<<"$said" && [ "$(squeue -h | wc -l)" -eq "$queued" ] &&
    [ "$(ls "$records" | wc -l)" -eq "$known" ] && [ "$(ls "$work"/farm-logs/*.sh | wc -l)" -eq "$scripts" ]
}
check "sbatch's refusal of an unknown option is shown" \
  refused 1 "sbatch: unrecognized option '--no-such-option'" --sbatch-arg=--no-such-option
check "--mem in the wrong form is refused" refused 2 '--mem "4GB" is not a Slurm memory size' --mem 4GB
check "--time-limit in the wrong form is refused" refused 2 '--time-limit "1:2:3:4" is not a Slurm time' --time-limit 1:2:3:4
echo "farm on slurm: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
