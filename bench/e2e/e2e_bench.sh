#!/usr/bin/env bash
# Whole-sync figures: the release daemon syncing a Google Drive account held by fakecloud over
# loopback, each figure a ratio against a reference measured in the same run on the same machine
# (curl moving the same bytes with the same parallelism, find walking the same tree).
#   e2e_bench.sh BIN_DIR      (normally started by bench_e2e)
# Sizes, all optional (defaults are the full-size run):
#   E2E_SMALL_N=10000 E2E_SMALL_SIZE=4096     small files of the transfer tree
#   E2E_LARGE_M=10 E2E_LARGE_SIZE=104857600   large files of the transfer tree
#   E2E_ITEMS=100000                          items (folders + files) for restart, memory, idle CPU
#   E2E_IDLE_S=300                            idle CPU window, seconds
#   E2E_SAVES=50                              saves timed for the save-to-cloud latency
#   E2E_HUGE_SIZE=1073741824                  the one big file moved each way
#   E2E_PAR=8                                 curl's parallelism (the daemon's data client runs 8)
#   E2E_CASES="download upload items huge"    which cases run (latency runs inside "items")
#   E2E_WORKDIR=/var/tmp E2E_KEEP=1           where the homes live; keep them afterwards
#   E2E_TIMEOUT=3600                          longest wait for any one sync, seconds
#   E2E_PERF=1                                profile the restart and the idle window with perf
# Every figure is printed with its reference and target; a missed target says MISSED and the
# script still exits 0. A case that cannot finish says FAILED and the others still run.
set -uo pipefail
BIN=$(cd "$1" && pwd)
SMALL_N=${E2E_SMALL_N:-10000}
SMALL_SIZE=${E2E_SMALL_SIZE:-4096}
LARGE_M=${E2E_LARGE_M:-10}
LARGE_SIZE=${E2E_LARGE_SIZE:-104857600}
ITEMS=${E2E_ITEMS:-100000}
IDLE_S=${E2E_IDLE_S:-300}
SAVES=${E2E_SAVES:-50}
HUGE_SIZE=${E2E_HUGE_SIZE:-1073741824}
PAR=${E2E_PAR:-8}
CASES=${E2E_CASES:-download upload items huge}
TIMEOUT=${E2E_TIMEOUT:-3600}
WORK=$(mktemp -d "${E2E_WORKDIR:-/var/tmp}/orvane-e2e-bench.XXXXXX")
CLK_TCK=$(getconf CLK_TCK)
PY=$(command -v python3) || { echo "bench_e2e: needs python3" >&2; exit 0; }
command -v curl >/dev/null || { echo "bench_e2e: needs curl" >&2; exit 0; }

# In our own namespaces (bench_e2e's doing) /tmp is made private, so the daemon's fixed socket
# path cannot meet another session's daemon. The homes stay on disk, under WORK.
if [[ "${E2E_PRIVATE_TMP:-}" == 1 ]]; then
  mount -t tmpfs tmpfs /tmp || { echo "bench_e2e: cannot mount a private /tmp" >&2; exit 0; }
fi
SOCK=/tmp/orvane$(id -u).sock
if [[ -S "$SOCK" ]]; then
  echo "bench_e2e: $SOCK exists (a daemon is running here); not measuring beside it" >&2
  exit 0
fi

CLOUD_PID=""
cleanup() {
  [[ -n "$(daemon_pid)" ]] && "$BIN/orvane-headless" quit >/dev/null 2>&1
  [[ -n "$CLOUD_PID" ]] && kill "$CLOUD_PID" 2>/dev/null
  if [[ -n "${E2E_KEEP:-}" ]]; then echo "homes kept in $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

SUMMARY=()
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
say() { printf '[%s] %s\n' "$(date +%T)" "$*" >&2; }
human() { awk -v n="$1" 'BEGIN { split("B KiB MiB GiB", u); i = 1; while (n >= 1024 && i < 4) { n /= 1024; i++ } printf (i == 1 ? "%d %s" : "%.1f %s"), n, u[i] }'; }
# figure NAME VALUE UNIT REF_TEXT RATIO TARGET: one result line, with MISSED when RATIO > TARGET.
figure() {
  local verdict
  verdict=$(awk -v r="$5" -v t="$6" 'BEGIN { print (r <= t ? "ok" : "MISSED") }')
  local line
  line=$(printf '%-34s %10s %-4s ref %-36s ratio %7s (target <= %s) %s' "$1" "$2" "$3" "$4" "$5" "$6" "$verdict")
  echo "$line"
  SUMMARY+=("$line")
}
note() { echo "$*"; SUMMARY+=("$*"); }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

# ---- one case: a private HOME, a fresh fakecloud with the user (ann) and a reference account ----
new_case() {
  CASE=$1
  export HOME=$WORK/$CASE
  mkdir -p "$HOME/.fakebin"
  # The first run turns on start at login through crontab: keep that table in this HOME.
  printf '#!/bin/sh\nt="$HOME/.crontab"\nif [ "$1" = -l ]; then [ -e "$t" ] || exit 1; cat "$t"; exit 0; fi\ncp "$1" "$t"\n' \
    >"$HOME/.fakebin/crontab"
  chmod 755 "$HOME/.fakebin/crontab"
  export PATH="$HOME/.fakebin:$PATH"
  DRIVE=$HOME/Drive
  "$BIN/fakecloud" --port 0 --write-endpoints "$HOME/endpoints.json" --account gd:ann@example.com \
    --account gd:ref@example.com >"$HOME/fakecloud.out" 2>"$HOME/fakecloud.err" &
  CLOUD_PID=$!
  for _ in $(seq 200); do grep -q listening "$HOME/fakecloud.out" 2>/dev/null && break; sleep 0.05; done
  URL=$(sed -n 's/.*listening on //p' "$HOME/fakecloud.out")
  [[ -n "$URL" ]] || { say "fakecloud did not start"; return 1; }
  ACC=$(account_id ann@example.com)
  REF=$(account_id ref@example.com)
  API=$(endpoint api_url)
  UPLOAD=$(endpoint upload_url)
}
end_case() {
  stop_daemon
  if [[ -n "$CLOUD_PID" ]]; then kill "$CLOUD_PID" 2>/dev/null; wait "$CLOUD_PID" 2>/dev/null; fi
  CLOUD_PID=""
  # The homes keep the daemon's logs; the bytes go.
  [[ -z "${E2E_KEEP:-}" ]] && rm -rf "$DRIVE" "$HOME/ref"
}
account_id() {
  curl -sf "$URL/_fakecloud/accounts" | "$PY" -c '
import json, sys
print(next(a["id"] for a in json.load(sys.stdin) if a["email"] == sys.argv[1]))' "$1"
}
endpoint() { "$PY" -c 'import json, sys; print(json.load(open(sys.argv[1]))["gd"][sys.argv[2]])' "$HOME/endpoints.json" "$1"; }
# An access token for an account, obtained as any client does: a login code exchanged at /token.
token_for() {
  local code
  code=$(curl -sf -X POST -H 'Content-Type: application/json' -d '{}' "$URL/_fakecloud/accounts/$1/login-code" |
    "$PY" -c 'import json, sys; print(json.load(sys.stdin)["login_code"])')
  curl -sf "$(endpoint token_url)" -d grant_type=authorization_code --data-urlencode "code=$code" \
    --data-urlencode "client_id=$(endpoint client_id)" --data-urlencode "client_secret=$(endpoint client_secret)" |
    "$PY" -c 'import json, sys; print(json.load(sys.stdin)["access_token"])'
}
# Ops from standard input ("path size seed" per line: a generated file; "path/" a folder), posted
# in lists of 2,000, as changes made by the account's owner on another device.
seed_cloud() {
  "$PY" -c "$(cat <<'PYEOF'
import json, sys, urllib.request
url = sys.argv[1]
batch = []
def flush():
    if batch:
        req = urllib.request.Request(url, json.dumps(batch).encode(), {"Content-Type": "application/json"})
        urllib.request.urlopen(req, timeout=600).read()
        batch.clear()
for line in sys.stdin:
    line = line.rstrip("\n")
    if line.endswith("/"):
        batch.append({"op": "mkdir", "path": line[:-1], "by": "ann@example.com"})
    else:
        path, size, seed = line.rsplit(" ", 2)
        batch.append({"op": "write", "path": path, "size": int(size), "seed": int(seed), "by": "ann@example.com"})
    if len(batch) >= 2000:
        flush()
flush()
PYEOF
)" "$URL/_fakecloud/accounts/$1/ops"
}
# The same tree written on this disk under $1, with random bytes (incompressible, like the cloud's).
seed_local() {
  "$PY" -c "$(cat <<'PYEOF'
import os, sys
root = sys.argv[1]
for line in sys.stdin:
    line = line.rstrip("\n")
    if line.endswith("/"):
        os.makedirs(root + line, exist_ok=True)
        continue
    path, size, _ = line.rsplit(" ", 2)
    os.makedirs(os.path.dirname(root + path), exist_ok=True)
    left = int(size)
    with open(root + path, "wb") as f:
        while left > 0:
            n = min(left, 1 << 22)
            f.write(os.urandom(n))
            left -= n
PYEOF
)" "$1"
}
# "path/" and "path size" of what My Drive shows (control API: hashes every new blob once).
cloud_listing() {
  curl -sf "$URL/_fakecloud/accounts/${1:-$ACC}/tree?format=text" | sed 's/ \([0-9-]*\) [0-9a-f-]*$/ \1/' | LC_ALL=C sort
}
cloud_md5s() { curl -sf "$URL/_fakecloud/accounts/${1:-$ACC}/tree?format=text" | sed 's/ [0-9-]* \([0-9a-f-]*\)$/ \1/' | LC_ALL=C sort; }
# The same listing read through Drive v3 as a client would (no hashes asked for, so polling it
# while a sync runs costs the fake little).
api_listing() {
  "$PY" -c "$(cat <<'PYEOF'
import json, sys, urllib.parse, urllib.request
api, token = sys.argv[1], sys.argv[2]
items, page = {}, None
while True:
    q = {"q": "trashed = false", "pageSize": "1000", "fields": "nextPageToken,files(id,name,mimeType,size,parents)"}
    if page:
        q["pageToken"] = page
    req = urllib.request.Request(api + "/files?" + urllib.parse.urlencode(q), headers={"Authorization": "Bearer " + token})
    j = json.load(urllib.request.urlopen(req, timeout=120))
    for f in j.get("files", []):
        items[f["id"]] = f
    page = j.get("nextPageToken")
    if not page:
        break
def path(f):
    parts = []
    while f is not None:
        parts.append(f["name"])
        ps = f.get("parents") or []
        f = items.get(ps[0]) if ps else None
    return "/" + "/".join(reversed(parts))
out = []
for f in items.values():
    if f["mimeType"] == "application/vnd.google-apps.folder":
        out.append(path(f) + "/")
    else:
        out.append(path(f) + " " + f.get("size", "-"))
print("\n".join(sorted(out, key=lambda s: s.encode())))
PYEOF
)" "$API" "$1"
}
local_listing() {
  (cd "$1" && find . -mindepth 1 \( -type d -printf '/%P/\n' -o -printf '/%P %s\n' \)) | LC_ALL=C sort
}
local_md5s() {
  (cd "$1" && find . -mindepth 1 -type d -printf '/%P/\n'
   find . -type f -print0 | xargs -0 -r -P2 -n 200 md5sum | sed 's|^\([0-9a-f]*\)  \./\(.*\)$|/\2 \1|') | LC_ALL=C sort
}

# ---- the daemon ----
daemon_pid() { pgrep -f "^$BIN/orvane-headless start" | head -1; }
start_daemon() {
  ORVANE_ENDPOINTS="$HOME/endpoints.json" "$BIN/orvane-headless" start >/dev/null
  for _ in $(seq 400); do [[ -S "$SOCK" ]] && return 0; sleep 0.025; done
  say "the daemon did not come up"
  return 1
}
stop_daemon() {
  [[ -n "$(daemon_pid)" ]] || return 0
  "$BIN/orvane-headless" quit >/dev/null 2>&1
  for _ in $(seq 600); do [[ -z "$(daemon_pid)" ]] && return 0; sleep 0.05; done
  say "the daemon did not quit"
}
add_account() {
  local code
  code=$(curl -sf -X POST -H 'Content-Type: application/json' -d '{}' "$URL/_fakecloud/accounts/$ACC/login-code" |
    "$PY" -c 'import json, sys; print(json.load(sys.stdin)["login_code"])')
  printf '%s\n' "$code" | "$BIN/orvane-headless" account add --cloud gd --path "$DRIVE" >"$HOME/add.out" 2>&1
}
# Idle as a user reads it: status SYNCED with nothing in progress.
daemon_idle() {
  local s
  s=$(timeout 10 "$BIN/orvane-headless" status 2>/dev/null) || return 1
  [[ "$s" == *"Sync status: SYNCED"* && "$s" != *"Syncing files:"* ]]
}
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
# utime + stime; the name in parentheses may hold spaces ("Poll base paths"), so fields count after it.
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
# "tid name ticks" for every thread of a process.
thread_ticks() {
  local t
  for t in /proc/$1/task/*; do
    printf '%s %s %s\n' "${t##*/}" "$(tr ' ' '_' <"$t/comm")" "$(sed 's/.*) //' "$t/stat" | awk '{ print $12 + $13 }')"
  done 2>/dev/null
}
# How often to compare listings of this many lines: 0.2 s, up to 1 s from 2,000 lines, 2 s from 20,000.
every_for() {
  local n
  n=$(printf '%s\n' "$1" | wc -l)
  if ((n >= 20000)); then echo 2; elif ((n >= 2000)); then echo 1; else echo 0.2; fi
}
# Waits until "$@" succeeds, checking every $1 seconds, at most TIMEOUT seconds.
poll() {
  local every=$1 start
  shift
  start=$(now)
  until "$@"; do
    awk -v s="$(since "$start")" -v l="$TIMEOUT" 'BEGIN { exit !(s > l) }' && return 1
    sleep "$every"
  done
}

# With E2E_PERF=1 (and perf installed) the restart and the idle window are profiled into
# $HOME/perf-NAME.data, for `perf report -i ... --children --sort symbol` afterwards.
PROFILER=""
profile_start() {
  [[ -n "${E2E_PERF:-}" ]] && command -v perf >/dev/null || return 0
  perf record -q -F 499 --call-graph dwarf,16384 -p "$2" -o "$HOME/perf-$1.data" >/dev/null 2>&1 &
  PROFILER=$!
}
profile_stop() {
  [[ -n "$PROFILER" ]] || return 0
  kill -INT "$PROFILER" 2>/dev/null
  wait "$PROFILER" 2>/dev/null
  PROFILER=""
}

# ---- references ----
# curl downloading every file of account $1 with PAR transfers at once; prints the seconds.
curl_download() {
  local token cfg start
  token=$(token_for "$1")
  cfg=$HOME/download.cfg
  mkdir -p "$HOME/ref"
  curl -sf "$URL/_fakecloud/accounts/$1/tree" | "$PY" -c '
import json, sys
api, out = sys.argv[1], sys.argv[2]
for f in json.load(sys.stdin)["files"]:
    if "size" in f and not f["trashed"]:
        print("url = \"%s/files/%s?alt=media\"\noutput = \"%s/%s\"" % (api, f["id"], out, f["id"]))' "$API" "$HOME/ref" >"$cfg"
  start=$(now)
  curl -sf --no-progress-meter --parallel --parallel-max "$PAR" -H "Authorization: Bearer $token" -K "$cfg" || say "curl download failed"
  since "$start"
  rm -rf "$HOME/ref"
  # The reference's dirty pages are written back now, not while the daemon is being timed.
  sync
}
# curl uploading every file under $2 into account $1 (simple media uploads) with PAR at once.
curl_upload() {
  local token cfg start
  token=$(token_for "$1")
  cfg=$HOME/upload.cfg
  (cd "$2" && find . -type f -printf '%P\n') | while IFS= read -r p; do
    printf 'url = "%s/files?uploadType=media"\nupload-file = "%s"\noutput = "/dev/null"\n' "$UPLOAD" "$2/$p"
  done >"$cfg"
  start=$(now)
  curl -sf --no-progress-meter --parallel --parallel-max "$PAR" -X POST -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/octet-stream' -K "$cfg" || say "curl upload failed"
  since "$start"
}

# The transfer tree: SMALL_N files of SMALL_SIZE in folders of 100, LARGE_M of LARGE_SIZE.
tree_spec() {
  local i
  for ((i = 0; i < SMALL_N; i++)); do echo "/small/d$((i / 100))/f$i.bin $SMALL_SIZE $((i + 1))"; done
  for ((i = 0; i < LARGE_M; i++)); do echo "/large/big$i.bin $LARGE_SIZE $((100000 + i))"; done
}
huge_spec() { echo "/huge.bin $HUGE_SIZE 7"; }

# download LABEL SPEC_FN: the cloud holds the tree, the folder is empty; account add to equal trees.
case_download() {
  local label=$1 layout=$2 bytes want ref took pid
  new_case "dl-$label" || { note "$label download: FAILED (no cloud)"; return; }
  "$layout" | seed_cloud "$ACC"
  want=$(cloud_listing)  # also has the fake hash every blob before anything is timed
  [[ -n "$want" ]] || { note "$label download: FAILED (seeding the cloud)"; end_case; return; }
  bytes=$("$layout" | awk '{ s += $2 } END { print s + 0 }')
  say "$label download: $(echo "$want" | grep -vc '/$') files, $(human "$bytes"); curl reference"
  ref=$(curl_download "$ACC")
  start_daemon || { note "$label download: FAILED (daemon)"; end_case; return; }
  say "$label download: the daemon"
  local start
  start=$(now)
  add_account
  # Walking and sorting a large listing costs the machine too: look less often when it is large.
  if poll "$(every_for "$want")" eval '[[ "$(local_listing "$DRIVE" 2>/dev/null)" == "$want" ]]'; then
    took=$(since "$start")
    pid=$(daemon_pid)
    figure "download $label" "$took" s "curl $ref s (x$PAR)" "$(ratio "$took" "$ref")" 1.2
    note "  download $label: $(awk -v b="$bytes" -v t="$took" 'BEGIN { printf "%.1f", b / t / 1048576 }') MiB/s sync, $(awk -v b="$bytes" -v t="$ref" 'BEGIN { printf "%.1f", b / t / 1048576 }') MiB/s curl; daemon CPU $(awk -v c="$(cpu_ticks "$pid")" -v k="$CLK_TCK" 'BEGIN { printf "%.1f", c / k }') s, RSS $(($(rss_kib "$pid") / 1024)) MiB"
    [[ "$(local_md5s "$DRIVE")" == "$(cloud_md5s)" ]] || note "  download $label: CONTENT DIFFERS from the cloud"
  else
    note "$label download: FAILED (not equal after $TIMEOUT s)"
  fi
  end_case
}

# upload LABEL SPEC_FN: the folder holds the tree, the cloud is empty.
case_upload() {
  local label=$1 layout=$2 bytes want ref took pid token
  new_case "ul-$label" || { note "$label upload: FAILED (no cloud)"; return; }
  mkdir -p "$DRIVE"
  "$layout" | seed_local "$DRIVE"
  sync
  want=$(local_listing "$DRIVE")
  [[ -n "$want" ]] || { note "$label upload: FAILED (seeding the folder)"; end_case; return; }
  bytes=$("$layout" | awk '{ s += $2 } END { print s + 0 }')
  say "$label upload: $(echo "$want" | grep -vc '/$') files, $(human "$bytes"); curl reference"
  ref=$(curl_upload "$REF" "$DRIVE")
  start_daemon || { note "$label upload: FAILED (daemon)"; end_case; return; }
  token=$(token_for "$ACC")
  say "$label upload: the daemon"
  local start
  start=$(now)
  add_account
  # The daemon's own word gates the (dearer) look at the cloud.
  if poll "$(every_for "$want")" eval 'daemon_idle && [[ "$(api_listing "$token")" == "$want" ]]'; then
    took=$(since "$start")
    pid=$(daemon_pid)
    figure "upload $label" "$took" s "curl $ref s (x$PAR)" "$(ratio "$took" "$ref")" 1.2
    note "  upload $label: $(awk -v b="$bytes" -v t="$took" 'BEGIN { printf "%.1f", b / t / 1048576 }') MiB/s sync, $(awk -v b="$bytes" -v t="$ref" 'BEGIN { printf "%.1f", b / t / 1048576 }') MiB/s curl; daemon CPU $(awk -v c="$(cpu_ticks "$pid")" -v k="$CLK_TCK" 'BEGIN { printf "%.1f", c / k }') s, RSS $(($(rss_kib "$pid") / 1024)) MiB"
    [[ "$(local_md5s "$DRIVE")" == "$(cloud_md5s)" ]] || note "  upload $label: CONTENT DIFFERS from the cloud"
  else
    note "$label upload: FAILED (not equal after $TIMEOUT s)"
  fi
  end_case
}

# ITEMS items: folders of 99 small files (about 1 % folders), seeded in the cloud in bulk.
items_spec() {
  local folders=$(((ITEMS + 99) / 100)) i j n=0
  for ((i = 0; i < folders && n < ITEMS; i++)); do
    echo "/items/f$i/"
    n=$((n + 1))
    for ((j = 0; j < 99 && n < ITEMS; j++)); do
      echo "/items/f$i/n$j.txt 64 $((n + 1))"
      n=$((n + 1))
    done
  done
}

case_items() {
  local want took pid ref restart rss per cpu0 cpu1 idle_pct
  new_case items || { note "items: FAILED (no cloud)"; return; }
  items_spec | seed_cloud "$ACC"
  want=$(cloud_listing)
  [[ -n "$want" ]] || { note "items: FAILED (seeding the cloud)"; end_case; return; }
  say "items: $(echo "$want" | wc -l) items in the cloud; first sync"
  start_daemon || { note "items: FAILED (daemon)"; end_case; return; }
  local start
  start=$(now)
  add_account
  if ! poll "$(every_for "$want")" eval '[[ "$(local_listing "$DRIVE" 2>/dev/null)" == "$want" ]]'; then
    note "items: FAILED (first sync not done after $TIMEOUT s)"
    end_case
    return
  fi
  took=$(since "$start")
  poll 0.5 daemon_idle
  pid=$(daemon_pid)
  note "$(printf '%-34s %10s s    (%d items, seeded in bulk; timed for the record, no target)' "first sync of the items" "$took" "$(echo "$want" | wc -l)")"
  note "  after the first sync: daemon CPU $(awk -v c="$(cpu_ticks "$pid")" -v k="$CLK_TCK" 'BEGIN { printf "%.1f", c / k }') s, RSS $(($(rss_kib "$pid") / 1024)) MiB"

  stop_daemon
  # find's best of three warm runs, the cache as warm as the daemon will find it.
  ref=999999
  for _ in 1 2 3; do
    start=$(now)
    find "$DRIVE" -printf '%P %s %T@ %i\n' >/dev/null
    ref=$(awk -v a="$ref" -v b="$(since "$start")" 'BEGIN { print (b < a ? b : a) }')
  done
  say "items: no-change restart"
  start=$(now)
  start_daemon || { note "items: FAILED (restart)"; end_case; return; }
  pid=$(daemon_pid)
  profile_start restart "$pid"
  poll 0.05 daemon_idle
  restart=$(since "$start")
  profile_stop
  figure "no-change restart to idle" "$restart" s "find -printf $ref s" "$(ratio "$restart" "$ref")" 5
  note "  restart used $(awk -v c="$(cpu_ticks "$pid")" -v k="$CLK_TCK" 'BEGIN { printf "%.2f", c / k }') s of CPU"

  # Memory and CPU at rest, after a short settle.
  sleep 10
  rss=$(rss_kib "$pid")
  per=$(awk -v n="$ITEMS" 'BEGIN { printf "%.0f", 30 * 1024 + 0.5 * n }')
  figure "RSS idle, $ITEMS items" "$((rss / 1024))" MiB "30 MB + 0.5 KB/item = $((per / 1024)) MiB" "$(ratio "$rss" "$per")" 1
  say "items: idle CPU over $IDLE_S s"
  local threads0
  threads0=$(thread_ticks "$pid")
  cpu0=$(cpu_ticks "$pid")
  start=$(now)
  profile_start idle "$pid"
  sleep "$IDLE_S"
  profile_stop
  cpu1=$(cpu_ticks "$pid")
  # Which threads spent it (threads that came and went in between are not counted here).
  note "  idle CPU by thread: $(join <(echo "$threads0" | sort) <(thread_ticks "$pid" | sort) |
    awk -v k="$CLK_TCK" '{ d[$2] += $5 - $3 } END { for (n in d) if (d[n] > 0) { printf "%s %.2f s, ", n, d[n] / k; any = 1 } if (!any) printf "none" }')"
  idle_pct=$(awk -v c=$((cpu1 - cpu0)) -v k="$CLK_TCK" -v s="$(since "$start")" 'BEGIN { printf "%.3f", 100 * c / k / s }')
  figure "idle CPU over $IDLE_S s" "$idle_pct" "%" "0.5 % of one core" "$(ratio "$idle_pct" 0.5)" 1
  note "  RSS at the end of the idle window: $(($(rss_kib "$pid") / 1024)) MiB"

  latency "$pid"
  end_case
}

# SAVES saves of one file; each timed from the write to the cloud holding its MD5.
latency() {
  local token q file=$DRIVE/latency.txt i start md5 got times=()
  token=$(token_for "$ACC")
  q=$("$PY" -c 'import urllib.parse; print(urllib.parse.quote("name = '"'"'latency.txt'"'"' and trashed = false"))')
  cloud_md5_of() { curl -sf -H "Authorization: Bearer $token" "$API/files?q=$q&fields=files(md5Checksum)" | "$PY" -c '
import json, sys
f = json.load(sys.stdin)["files"]
print(f[0].get("md5Checksum", "") if f else "")'; }
  echo "first" >"$file"
  poll 0.1 eval '[[ -n "$(cloud_md5_of)" ]]' || { note "latency: FAILED (the file never arrived)"; return; }
  say "latency: $SAVES saves"
  for ((i = 1; i <= SAVES; i++)); do
    sleep 1
    printf 'save %d at %s\n' "$i" "$(date +%s.%N)" >"$file.tmp"
    md5=$(md5sum <"$file.tmp" | cut -d' ' -f1)
    start=$(now)
    # An editor's save: write beside, then rename over.
    mv "$file.tmp" "$file"
    if ! poll 0.05 eval '[[ "$(cloud_md5_of)" == "$md5" ]]'; then
      note "latency: FAILED (save $i not in the cloud after $TIMEOUT s)"
      return
    fi
    times+=("$(since "$start")")
  done
  local sorted median p95
  sorted=$(printf '%s\n' "${times[@]}" | sort -g)
  median=$(echo "$sorted" | awk '{ a[NR] = $1 } END { print (NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2) }')
  p95=$(echo "$sorted" | awk '{ a[NR] = $1 } END { i = int(0.95 * NR + 0.999999); print a[i < 1 ? 1 : i] }')
  figure "save to cloud, median of $SAVES" "$median" s "2.5 s" "$(ratio "$median" 2.5)" 1
  note "  save to cloud p95 $p95 s, min $(echo "$sorted" | head -1) s, max $(echo "$sorted" | tail -1) s"
}

note "machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%d MiB", $2 / 1024 }' /proc/meminfo), $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1); load $(cut -d' ' -f1-3 /proc/loadavg)"
note "sizes: ${SMALL_N} x $(human "$SMALL_SIZE") + ${LARGE_M} x $(human "$LARGE_SIZE"); $ITEMS items; idle $IDLE_S s; $SAVES saves; one file of $(human "$HUGE_SIZE"); curl x$PAR"
for c in $CASES; do
  case $c in
    download) case_download tree tree_spec ;;
    upload) case_upload tree tree_spec ;;
    items) case_items ;;
    huge)
      case_download huge huge_spec
      case_upload huge huge_spec
      ;;
    *) note "unknown case $c" ;;
  esac
done
note "load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "== bench_e2e summary"
printf '%s\n' "${SUMMARY[@]}"
exit 0
