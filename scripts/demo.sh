#!/usr/bin/env bash
# The main job, as far as it exists today. Grows into: start the local cloud, add an account,
# sync a folder, show it.
set -euo pipefail
BIN=$1
echo "Orvane $("$BIN/orvane-headless" version)"
if [[ -x "$BIN/fakecloud" ]]; then
  echo "The local cloud (fakecloud) is built: $BIN/fakecloud"
fi
echo "Syncing is not built yet; this demo will start the daemon, add an account on the local"
echo "cloud and sync a folder as those parts land."
