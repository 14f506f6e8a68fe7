#!/usr/bin/env bash
# The main job, end to end: the local cloud comes up holding a small realistic Google Drive, the
# daemon starts (detached, as users start it) against it, the account is added through the
# command line exactly as a user adds one (login link, the code from the login page, pasted),
# the first sync runs, then changes are made on each side and shown arriving on the other.
# Everything lives in a temporary HOME, so your own configuration is never touched.
#   scripts/demo.sh BIN_DIR [--keep]   (--keep leaves the daemon and the cloud running)
set -euo pipefail
BIN=$1
shift
KEEP=""
[[ "${1:-}" == "--keep" ]] && KEEP=1
DEMO=$(mktemp -d /tmp/orvane-demo.XXXXXX)
export HOME=$DEMO/home
mkdir -p "$HOME" "$DEMO/bin"
# A first run turns on start at login through crontab; this stand-in keeps that line in the demo
# HOME rather than in your own crontab.
cat >"$DEMO/bin/crontab" <<'EOS'
#!/bin/sh
table="$HOME/crontab.txt"
if [ "$1" = -l ]; then [ -e "$table" ] || { echo "no crontab for demo" >&2; exit 1; }; cat "$table"; exit 0; fi
cp "$1" "$table"
EOS
chmod 755 "$DEMO/bin/crontab"
export PATH="$DEMO/bin:$PATH"
CLI="$BIN/orvane-headless"
SOCK=/tmp/orvane$(id -u).sock
DRIVE="$HOME/Google Drive"
EMAIL=demo@example.com
cloud_pid=""
daemon_started=""

cleanup() {
  [[ -n "$KEEP" ]] && return 0
  [[ -n "$daemon_started" ]] && "$CLI" quit >/dev/null 2>&1 || true
  for _ in $(seq 100); do [[ -S "$SOCK" ]] || break; sleep 0.1; done
  [[ -n "$cloud_pid" ]] && kill "$cloud_pid" 2>/dev/null || true
}
trap cleanup EXIT

say() { printf '\n== %s\n' "$*"; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
human() { awk -v n="$1" 'BEGIN { split("B KiB MiB GiB", u); i = 1; while (n >= 1024 && i < 4) { n /= 1024; i++ } printf (i == 1 ? "%d %s" : "%.1f %s"), n, u[i] }'; }
json_text() { grep -o "\"$1\": *\"[^\"]*\"" | head -1 | sed 's/.*"\([^"]*\)"$/\1/'; }

echo "Orvane $("$CLI" version): a demo in $DEMO (nothing outside it is touched)"
# A socket left behind by a daemon that died is no obstacle; a running daemon is.
# (A daemon in another mount namespace, such as a test's, has a socket of its own.)
if [[ -S "$SOCK" ]] && python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' "$SOCK" 2>/dev/null; then
  echo "An Orvane daemon of yours seems to be running ($SOCK exists); stop it first with" >&2
  echo "'orvane-headless quit' and run the demo again." >&2
  exit 1
fi

say "Starting the local cloud (a fake Google Drive on loopback)"
"$BIN/fakecloud" --port 0 --write-endpoints "$DEMO/endpoints.json" --account "gd:$EMAIL" \
  >"$DEMO/fakecloud.out" 2>"$DEMO/fakecloud.log" &
cloud_pid=$!
for _ in $(seq 100); do grep -q listening "$DEMO/fakecloud.out" 2>/dev/null && break; sleep 0.1; done
URL=$(sed -n 's/.*listening on //p' "$DEMO/fakecloud.out")
[[ -n "$URL" ]] || { echo "The local cloud did not start; see $DEMO/fakecloud.log" >&2; exit 1; }
ACC=$(curl -sf "$URL/_fakecloud/accounts" | json_text id)
echo "Listening on $URL"

# A change made in the cloud by the account's owner, as from another device.
op() {
  curl -sf -X POST -H 'Content-Type: application/json' -d "${1%\}},\"by\":\"$EMAIL\"}" \
    "$URL/_fakecloud/accounts/$ACC/ops" >/dev/null || { echo "cloud change failed: $1" >&2; return 1; }
}
# What My Drive shows: "path/" for folders, "path size md5" for files ("-" without bytes).
cloud_tree() { curl -sf "$URL/_fakecloud/accounts/$ACC/tree?format=text"; }
cloud_md5() { cloud_tree | awk -v p="$1" 'index($0, p " ") == 1 && length($0) > length(p) + 1 { print $NF }' | tail -1; }
# Whether the cloud lists the path (0), does not (1), or could not be asked (2). The listing is
# read whole before it is searched: "grep -q" quitting at the first match would end the pipe with
# SIGPIPE, which pipefail reports as "not there".
cloud_has() {
  local tree
  tree=$(cloud_tree) || return 2
  sed 's/ [0-9-]* [0-9a-f-]*$//; s|/$||' <<<"$tree" | grep -xF -- "$1" >/dev/null
}
cloud_lacks() {
  local rc=0
  cloud_has "$1" || rc=$?
  [[ $rc -eq 1 ]]
}
local_md5() { md5sum <"$DRIVE$1" 2>/dev/null | cut -d' ' -f1; }
# Every file of the cloud that has bytes, and every folder, is on the disk with the same content.
synced() {
  local want have
  want=$(cloud_tree | awk '/\/$/ { print; next } $NF != "-" { md5 = $NF; line = substr($0, 1, length($0) - length(md5) - 1); sub(/ [0-9]+$/, "", line); print line " " md5 }' | LC_ALL=C sort)
  # One md5sum for all the files: a process per file made each look take seconds.
  have=$(cd "$DRIVE" 2>/dev/null && {
    find . -mindepth 1 -type d ! -name '*.gd*' ! -name '.~*' -printf '/%P/\n'
    find . -mindepth 1 ! -type d ! -name '*.gd*' ! -name '.~*' -exec md5sum {} + |
      awk '{ md5 = $1; p = substr($0, length(md5) + 3); sub(/^\./, "", p); print p " " md5 }'
  } | LC_ALL=C sort)
  [[ -n "$want" && "$want" == "$have" ]]
}
wait_for() {
  local what=$1 limit=$2 start
  start=$(now)
  shift 2
  until "$@"; do
    if awk -v s="$(since "$start")" -v l="$limit" 'BEGIN { exit !(s > l) }'; then
      echo "   $what: not seen after $limit s" >&2
      return 1
    fi
    sleep 0.2
  done
  printf '   %-52s %6s s\n' "$what" "$(since "$start")"
}

say "Filling the cloud account with a small, realistic tree"
files=0
bytes=0
add_text() { op "{\"op\":\"write\",\"path\":\"$1\",\"content\":\"$2\"}"; files=$((files + 1)); bytes=$((bytes + ${#2})); }
add_blob() { op "{\"op\":\"write\",\"path\":\"$1\",\"size\":$2}"; files=$((files + 1)); bytes=$((bytes + $2)); }
for dir in "/Documents" "/Documents/Reports" "/Documents/Reports/2026" "/Documents/Notes and drafts" \
  "/Photos" "/Photos/Summer trip" "/Photos/Summer trip/Día de playa" "/Projects" "/Projects/orvane-site" \
  "/Projects/orvane-site/assets" "/Music" "/Ünïcödé Földer"; do
  op "{\"op\":\"mkdir\",\"path\":\"$dir\"}"
done
for i in $(seq 1 120); do add_text "/Documents/Notes and drafts/note $i.txt" "Note $i: remember to water the plants."; done
for i in $(seq 1 40); do add_text "/Projects/orvane-site/page-$i.html" "<h1>Page $i</h1>"; done
for i in $(seq 1 30); do add_blob "/Projects/orvane-site/assets/image-$i.png" $((2000 + i * 1731)); done
for i in $(seq 1 60); do add_blob "/Photos/Summer trip/IMG_$((4000 + i)).jpg" $((150000 + i * 7919)); done
for i in $(seq 1 12); do add_blob "/Photos/Summer trip/Día de playa/DSC $i.jpg" $((400000 + i * 104729)); done
for i in $(seq 1 8); do add_blob "/Music/track $i.ogg" $((1500000 + i * 250000)); done
for i in $(seq 1 12); do add_blob "/Documents/Reports/2026/report-$i.pdf" $((30000 + i * 5000)); done
add_text "/Ünïcödé Földer/Résumé – final.txt" "Curriculum vitae"
add_text "/Documents/Read me first.txt" "Welcome to the demo drive."
op '{"op":"native","path":"/Documents/Project plan"}'
echo "$files files ($(human $bytes)) in $(cloud_tree | grep -c '/$') folders, and one Google document"

say "Starting the daemon (it detaches and returns at once)"
ORVANE_ENDPOINTS="$DEMO/endpoints.json" "$CLI" start
daemon_started=1
for _ in $(seq 100); do [[ -S "$SOCK" ]] && break; sleep 0.1; done
echo "Socket: $SOCK"

say "Adding the account as a user does: orvane-headless account add --cloud gd --path '$DRIVE'"
mkfifo "$DEMO/code"
"$CLI" account add --cloud gd --path "$DRIVE" <"$DEMO/code" >"$DEMO/add.out" 2>"$DEMO/add.err" &
add_pid=$!
exec 3>"$DEMO/code"
link=""
for _ in $(seq 100); do
  link=$(sed -n 's/.*login: \(http[^ ]*\).*/\1/p' "$DEMO/add.out" | head -1)
  [[ -n "$link" ]] && break
  sleep 0.1
done
[[ -n "$link" ]] || { echo "No login link came; see $DEMO/add.out" >&2; exit 1; }
echo "The command line printed the login link:"
echo "   ${link:0:90}..."
code=$(curl -sf "$link" | sed -n 's/.*<code id="code">\([^<]*\)<.*/\1/p' | head -1)
echo "Opened it; the login page shows the code ${code:0:6}... which is pasted at the prompt."
echo "$code" >&3
exec 3>&-
wait "$add_pid" || true
sed 's/^Please enter the auth code: //' "$DEMO/add.out" | grep -v '^Enter the following link' || true
"$CLI" account list

say "First sync"
first_start=$(now)
total=$(cloud_tree | awk '!/\/$/ && $NF != "-"' | wc -l)
until synced; do
  have=$(find "$DRIVE" -type f ! -name '.~*' ! -name '*.gd*' 2>/dev/null | wc -l)
  got=$(du -sb "$DRIVE" 2>/dev/null | cut -f1)
  printf '   %5s s  %4d of %d files on disk (%s)\n' "$(since "$first_start")" "$have" "$total" "$(human "${got:-0}")"
  if awk -v s="$(since "$first_start")" 'BEGIN { exit !(s > 300) }'; then
    echo "The first sync did not finish within 300 s; the daemon's log is in $HOME/.config/Orvane-headless" >&2
    exit 1
  fi
  sleep 1
done
first_time=$(since "$first_start")
echo "Done in $first_time s: every cloud file is on disk with the same MD5 as in the cloud."
native=$(cd "$DRIVE/Documents" && ls -d "Project plan"* 2>/dev/null | head -1 || true)
[[ -n "$native" ]] && echo "The Google document arrived as '$native'."
# The files are all there; the daemon still checks what it wrote before it calls itself synced.
for _ in $(seq 150); do
  st=$(timeout 5 "$CLI" status 2>/dev/null || true)
  [[ "$st" == *"Sync status: SYNCED"* ]] && break
  sleep 0.2
done
head -12 <<<"$st"

say "Changes made on this computer reach the cloud"
echo "Edited on disk: $(date)" >>"$DRIVE/Documents/Read me first.txt"
wait_for "edit of 'Documents/Read me first.txt'" 60 \
  eval '[[ "$(cloud_md5 "/Documents/Read me first.txt")" == "$(local_md5 "/Documents/Read me first.txt")" ]]'
echo "A new file made here" >"$DRIVE/Documents/Made here.txt"
wait_for "new file 'Documents/Made here.txt'" 60 cloud_has "/Documents/Made here.txt"
mv "$DRIVE/Music/track 1.ogg" "$DRIVE/Music/track 1 (live).ogg"
wait_for "rename to 'Music/track 1 (live).ogg'" 60 \
  eval 'cloud_has "/Music/track 1 (live).ogg" && cloud_lacks "/Music/track 1.ogg"'
rm "$DRIVE/Documents/Notes and drafts/note 7.txt"
wait_for "deletion of 'Documents/Notes and drafts/note 7.txt'" 60 \
  cloud_lacks "/Documents/Notes and drafts/note 7.txt"

say "Changes made in the cloud reach this computer"
op '{"op":"write","path":"/Documents/Notes and drafts/note 1.txt","content":"Edited in the cloud."}'
wait_for "edit of 'Documents/Notes and drafts/note 1.txt'" 60 \
  eval '[[ "$(cat "$DRIVE/Documents/Notes and drafts/note 1.txt" 2>/dev/null)" == "Edited in the cloud." ]]'
op '{"op":"write","path":"/Photos/Made in the cloud.txt","content":"Hello from the web."}'
wait_for "new file 'Photos/Made in the cloud.txt'" 60 test -f "$DRIVE/Photos/Made in the cloud.txt"
op '{"op":"rename","path":"/Projects/orvane-site/page-1.html","name":"index.html"}'
wait_for "rename to 'Projects/orvane-site/index.html'" 60 \
  eval '[[ -f "$DRIVE/Projects/orvane-site/index.html" && ! -e "$DRIVE/Projects/orvane-site/page-1.html" ]]'
op '{"op":"trash","path":"/Photos/Summer trip/IMG_4001.jpg"}'
wait_for "deletion of 'Photos/Summer trip/IMG_4001.jpg'" 60 \
  eval '[[ ! -e "$DRIVE/Photos/Summer trip/IMG_4001.jpg" ]]'

wait_for "both sides equal again" 60 synced
partials=$(find "$DRIVE" -name '.~*' | wc -l)

say "Summary"
disk_files=$(find "$DRIVE" -type f | wc -l)
disk_bytes=$(find "$DRIVE" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
printf '   %-28s %s\n' "Account" "$EMAIL (Google Drive)" \
  "Folder" "$DRIVE" \
  "Files on disk" "$disk_files ($(human "$disk_bytes"))" \
  "First sync" "$first_time s for $files files, $(human $bytes)" \
  "Partial downloads left" "$partials" \
  "Changes each way" "edit, new file, rename, deletion: all arrived"

if [[ -n "$KEEP" ]]; then
  say "Left running (--keep)"
  echo "Synced folder:   $DRIVE"
  echo "Try it:          HOME='$HOME' $CLI status"
  echo "Stop it all:     HOME='$HOME' $CLI quit; kill $cloud_pid"
else
  say "Stopping the daemon and the local cloud"
  "$CLI" quit
  daemon_started=""
  for _ in $(seq 100); do [[ -S "$SOCK" ]] || break; sleep 0.1; done
  kill "$cloud_pid" 2>/dev/null || true
  wait "$cloud_pid" 2>/dev/null || true
  cloud_pid=""
  echo "Stopped; nothing is left running. The demo's files stay in $DEMO."
fi
