#pragma once
// Shell helpers for end-to-end runs of the real daemon and command line against fakecloud's
// Google Drive, inside a sandbox with its own HOME: start and stop both, make changes in the
// cloud as its owner on another device, and compare both trees.

#include <string>

namespace orvane::e2e {

inline const std::string SYNC_HELPERS = R"SH(
sock=/tmp/orvane$(id -u).sock
DRIVE="$HOME/Drive"
wait_socket() { for i in $(seq 200); do [ -S "$sock" ] && return 0; sleep 0.05; done; echo "no socket"; return 1; }
daemon_pid() { pgrep -f "orvane-headless start" | head -1; }
wait_gone() { for i in $(seq 400); do [ -z "$(daemon_pid)" ] && return 0; sleep 0.05; done; return 1; }
json_text() { grep -o "\"$1\": *\"[^\"]*\"" | head -1 | sed 's/.*"\([^"]*\)"$/\1/'; }
account_id() { curl -sf "$URL/_fakecloud/accounts" | grep -o "{[^{}]*\"email\": *\"$1\"[^{}]*}" | json_text id; }
start_cloud() {
  local more=()
  for extra in "$@"; do more+=(--account "$extra"); done
  fakecloud --port 0 --write-endpoints "$HOME/endpoints.json" --account gd:ann@example.com "${more[@]}" \
    >"$HOME/fakecloud.out" 2>"$HOME/fakecloud.err" &
  for i in $(seq 200); do grep -q listening "$HOME/fakecloud.out" 2>/dev/null && break; sleep 0.05; done
  URL=$(sed -n 's/.*listening on //p' "$HOME/fakecloud.out")
  ACC=$(account_id ann@example.com)
  CODE=$(sed -n 's/.*ann@example.com login code //p' "$HOME/fakecloud.err")
}
# A change made in the cloud by the account's owner on another device.
op() {
  curl -sf -X POST -H 'Content-Type: application/json' -d "${1%\}},\"by\":\"ann@example.com\"}" \
    "$URL/_fakecloud/accounts/$ACC/ops" >/dev/null || echo "cloud op failed: $1"
}
# Many such changes at once: a file holding a JSON list of ops.
ops_file() {
  curl -sf -X POST -H 'Content-Type: application/json' --data-binary @"$1" \
    "$URL/_fakecloud/accounts/$ACC/ops" >/dev/null || echo "cloud ops failed: $1"
}
start_daemon() { ORVANE_ENDPOINTS="$HOME/endpoints.json" orvane-headless start >/dev/null; wait_socket; }
stop_daemon() { orvane-headless quit >/dev/null; wait_gone; }
# A fresh pasted-login code (each is good for one login), for ann or the account named.
new_code() {
  local id=$ACC
  [ -n "${1:-}" ] && id=$(account_id "$1")
  curl -sf -X POST -H 'Content-Type: application/json' -d '{}' "$URL/_fakecloud/accounts/$id/login-code" | json_text login_code
}
# "path/" for folders and "path md5" for files, of what My Drive shows.
cloud_tree() { curl -sf "$URL/_fakecloud/accounts/$ACC/tree?format=text" | sed 's/ [0-9-]* \([0-9a-f-]*\)$/ \1/' | LC_ALL=C sort; }
local_tree() {
  (cd "$DRIVE" && find . -mindepth 1 | sed 's|^\.||' | while IFS= read -r p; do
     if [ -d ".$p" ]; then echo "$p/"; else echo "$p $(md5sum < ".$p" | cut -d' ' -f1)"; fi
   done) | LC_ALL=C sort
}
same_trees() { [ "$(cloud_tree)" = "$(local_tree)" ]; }
# The daemon's latest warnings and errors, newest first.
daemon_log() {
  sqlite3 "$HOME/.config/Orvane-headless/logs.db" \
    "SELECT levelno, threadName, message FROM logs WHERE levelno >= 30 ORDER BY rowid DESC LIMIT 30" 2>&1
}
# Waits up to $1 seconds for both sides to agree; on time-out shows both and what the daemon said.
wait_synced() {
  for i in $(seq $(($1 * 10))); do same_trees && return 0; sleep 0.1; done
  echo "not in sync after $1 s"; echo "--- cloud"; cloud_tree; echo "--- local"; local_tree
  echo "--- daemon"; daemon_log; orvane-headless status 2>&1 | head -20; return 1
}
partials() { find "$DRIVE" -name '.~*' | wc -l; }
# The cloud holds /Docs/a.txt and /b.txt, the account is added and both sides agree.
start_synced_pair() {
  start_cloud
  op '{"op":"write","path":"/Docs/a.txt","content":"a"}'
  op '{"op":"write","path":"/b.txt","content":"b"}'
  start_daemon || return 1
  add_account
  wait_synced 60
}
add_account() { printf '%s\n' "$CODE" | orvane-headless account add --cloud gd --path "$DRIVE" >/dev/null 2>&1; }
# A rule of fakecloud's fault script (docs/fakecloud.md), and clearing them all.
fault() {
  curl -sf -X POST -H 'Content-Type: application/json' -d "$1" "$URL/_fakecloud/faults" >/dev/null \
    || echo "fault failed: $1"
}
clear_faults() { curl -sf -X DELETE "$URL/_fakecloud/faults" >/dev/null; }
# Open conflicts, as the command line lists them.
conflicts() { echo 0 | orvane-headless conflict list 2>/dev/null | grep -c '^[0-9]* - '; }
wait_conflicts() { for i in $(seq 300); do [ "$(conflicts)" = "$1" ] && return 0; sleep 0.2; done; echo "conflicts: $(conflicts)"; return 1; }
# File bodies sent to the cloud since the journal was last cleared (a new file or a new version).
uploads() { curl -sf "$URL/_fakecloud/journal" | grep -o '"method":"[A-Z]*","path":"/upload/[^"]*"' | grep -c -E 'POST|PATCH'; }
)SH";

// A raw client of the daemon's socket: `ask '{"command": ...}'` prints the reply as sent.
inline const std::string SOCKET_HELPERS = R"SH(
cat > /tmp/ask.py <<'PY'
import os, socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(60)
s.connect("/tmp/orvane%d.sock" % os.getuid())
s.sendall(sys.argv[1].encode())
s.shutdown(socket.SHUT_WR)
data = b""
while True:
    chunk = s.recv(65536)
    if not chunk: break
    data += chunk
print(data.decode())
PY
ask() { python3 /tmp/ask.py "$1"; }
)SH";

// A TCP forwarding port in python (/tmp/forward.py LISTEN_PORT TARGET_PORT): a daemon pointed at
// it loses the cloud when it is killed, as when the network goes away, and finds it again when
// it is started anew.
inline const std::string FORWARDER_HELPERS = R"SH(
write_forwarder() {
cat > /tmp/forward.py <<'PY'
import socket, sys, threading
listen_port, target_port = int(sys.argv[1]), int(sys.argv[2])
def pipe(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data: break
            b.sendall(data)
    except OSError:
        pass
    finally:
        for s in (a, b):
            try: s.shutdown(socket.SHUT_RDWR)
            except OSError: pass
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", listen_port))
server.listen(64)
while True:
    client, _ = server.accept()
    upstream = socket.create_connection(("127.0.0.1", target_port))
    threading.Thread(target=pipe, args=(client, upstream), daemon=True).start()
    threading.Thread(target=pipe, args=(upstream, client), daemon=True).start()
PY
}
)SH";

}  // namespace orvane::e2e

namespace orvane::e2e {

// Driving a terminal program in a detached tmux session named $TUI: `keys` sends tmux key names,
// `text` literal text; `wait_for TEXT` polls the screen until it shows TEXT and `wait_cleared TEXT`
// until it no longer does (30 s at most; on time-out the screen is printed); `shot NAME` prints
// the screen to the test's log.
inline const std::string TMUX_HELPERS = R"SH(
TUI=tui
screen() { tmux capture-pane -p -t "$TUI"; }
shot() { echo "--- screen: $1 (at ${SECONDS} s)"; screen | sed "s|$HOME|HOME|g"; echo "---"; }
keys() { tmux send-keys -t "$TUI" "$@"; }
text() { tmux send-keys -t "$TUI" -l "$1"; }
wait_for() {
  for i in $(seq 300); do screen | grep -qF -- "$1" && return 0; sleep 0.1; done
  echo "timed out waiting for: $1"; shot "at time-out"; return 1
}
wait_cleared() {
  for i in $(seq 300); do screen | grep -qF -- "$1" || return 0; sleep 0.1; done
  echo "timed out waiting for the end of: $1"; shot "at time-out"; return 1
}
# The screen's line holding TEXT, without the list frame's edges and padding.
line_of() { screen | grep -F -- "$1" | head -1 | sed -e "s|$HOME|HOME|g" -e 's/^[│ ]*//' -e 's/[│ ]*$//'; }
)SH";

}  // namespace orvane::e2e
