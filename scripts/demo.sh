#!/usr/bin/env bash
# The main job as far as it exists today: the local cloud comes up, the daemon starts detached
# (as users start it) against it, answers on its socket, and stops on `quit`. It grows into
# "start the local cloud, add an account, sync a folder, show it" as the sync engine lands.
# Everything lives in a temporary HOME, so your own configuration is never touched.
set -euo pipefail
BIN=$1
DEMO=$(mktemp -d /tmp/orvane-demo.XXXXXX)
export HOME=$DEMO/home
mkdir -p "$HOME" "$DEMO/bin"
# A first run turns on start at login through crontab; this stand-in keeps that line in the demo
# HOME rather than in your own crontab.
cat > "$DEMO/bin/crontab" <<'EOS'
#!/bin/sh
table="$HOME/crontab.txt"
if [ "$1" = -l ]; then [ -e "$table" ] || { echo "no crontab for demo" >&2; exit 1; }; cat "$table"; exit 0; fi
cp "$1" "$table"
EOS
chmod 755 "$DEMO/bin/crontab"
export PATH="$DEMO/bin:$PATH"
CLI="$BIN/orvane-headless"
SOCK=/tmp/orvane$(id -u).sock
cloud_pid=""
daemon_started=""

cleanup() {
  [[ -n "$daemon_started" ]] && "$CLI" quit >/dev/null 2>&1 || true
  [[ -n "$cloud_pid" ]] && kill "$cloud_pid" 2>/dev/null || true
}
trap cleanup EXIT

echo "== Orvane $("$CLI" version)"
if [[ -S "$SOCK" ]]; then
  echo "An Orvane daemon of yours seems to be running ($SOCK exists); stop it first with" >&2
  echo "'orvane-headless quit' and run the demo again." >&2
  exit 1
fi

echo "== Starting the local cloud"
"$BIN/fakecloud" --port 0 --write-endpoints "$DEMO/endpoints.json" --account gd:demo@example.com \
  >"$DEMO/fakecloud.log" 2>&1 &
cloud_pid=$!
for _ in $(seq 100); do grep -q listening "$DEMO/fakecloud.log" 2>/dev/null && break; sleep 0.1; done
grep -m1 listening "$DEMO/fakecloud.log"

echo "== Starting the daemon (it detaches and returns at once)"
ORVANE_ENDPOINTS="$DEMO/endpoints.json" "$CLI" start
daemon_started=1
for _ in $(seq 100); do [[ -S "$SOCK" ]] && break; sleep 0.1; done
echo "Socket: $SOCK"
echo "Configuration folder:"
ls -l "$HOME/.config/Orvane-headless"

echo "== A second start finds it running"
"$CLI" start

echo "== Its settings, read through the socket"
"$CLI" config --list
"$CLI" get-proxy

echo "== Stopping it"
"$CLI" quit
daemon_started=""
for _ in $(seq 100); do [[ -S "$SOCK" ]] || break; sleep 0.1; done
echo "Stopped. The daemon's output is in $HOME/.config/Orvane-headless/out.txt"
