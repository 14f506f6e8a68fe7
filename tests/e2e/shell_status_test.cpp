// The shell's answers over the socket from the real daemon syncing a Google Drive account of the
// fake cloud: a new file goes from syncing to synced, the application status follows pause and
// resume, and the menus differ inside and outside the synced folder.

#include <gtest/gtest.h>

#include "headless/process.h"
#include "sandbox.h"
#include "sync_helpers.h"

namespace orvane::e2e {
namespace {

// Each test hands one shell script to `sandbox` and compares everything it printed with one
// expected text. The scripts share an order that matters: start fakecloud, read the login code
// from its log, start the daemon with the endpoints file, wait for its socket, then add the
// account by piping the code in. After that `wait_output` polls, and a marker such as `file=ok` is
// printed only once the awaited text appears. A wait that runs out prints `gave up` with the
// latest answer instead.
class ShellStatus : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sandbox_available()) GTEST_SKIP() << "needs root and unshare";
        if (!headless::find_on_path("python3")) GTEST_SKIP() << "needs python3 for raw socket clients";
    }
};

TEST_F(ShellStatus, ADriveAccountSyncsAFileAndTheStatusFollows) {
    // `wait_output` evaluates its first argument again on every round, so the commands stand in
    // single quotes and are expanded at each look. The account has to be SYNCED before hello.txt
    // is written, so that file=ok speaks for the new file and not for the first sync. `ask` prints
    // replies as sent, hence the JSON quotes in `"PAUSED"`.
    auto r = sandbox(SOCKET_HELPERS + R"SH(
sock=/tmp/orvane$(id -u).sock
wait_socket() { for i in $(seq 100); do [ -S "$sock" ] && return 0; sleep 0.05; done; return 1; }
# Waits up to 30 s for the command's output to be the text.
wait_output() { for i in $(seq 300); do [ "$(eval "$1")" = "$2" ] && return 0; sleep 0.1; done; echo "gave up: $(eval "$1")"; return 1; }
fakecloud --port 0 --write-endpoints /tmp/endpoints.json --account gd:ann@example.com >/tmp/fc.out 2>/tmp/fc.err &
for i in $(seq 100); do [ -s /tmp/endpoints.json ] && break; sleep 0.1; done
code=$(sed -n 's/^account gd ann@example.com login code //p' /tmp/fc.err)
ORVANE_ENDPOINTS=/tmp/endpoints.json orvane-headless start; wait_socket || exit 1
printf '%s\n' "$code" | orvane-headless account add --cloud gd --path "$HOME/Drive" >/dev/null; echo "add=$?"
wait_output 'orvane-headless status | grep "Sync status"' "Sync status: SYNCED" && echo idle=ok
echo hello > "$HOME/Drive/hello.txt"
wait_output 'orvane-headless status -f "$HOME/Drive/hello.txt"' SYNCED && echo file=ok
orvane-headless status -f "$HOME/Drive/nothing-here.txt"
orvane-headless status -f "$HOME"
ask '{"command": "context_menu_items", "full_path": "'"$HOME"'"}'
ask '{"command": "context_menu_items", "full_path": "'"$HOME/Drive/hello.txt"'"}' \
  | python3 -c 'import json, sys; m = json.load(sys.stdin); print(m[0], m[1][0])'
orvane-headless pause
wait_output 'ask "{\"command\": \"get_app_status\"}"' '"PAUSED"' && echo paused=ok
orvane-headless resume
wait_output 'ask "{\"command\": \"get_app_status\"}"' '"SYNCED"' && echo resumed=ok
orvane-headless quit >/dev/null
)SH");
    EXPECT_EQ(r.code, 0) << r.err;
    // The two UNKNOWN lines are a missing name inside the synced folder and the home folder
    // outside it. The outside menu is compared in full. Of the inside menu the script prints the
    // title and the first entry, as a Python list, so later entries do not affect this text.
    EXPECT_EQ(r.out,
              "add=0\nidle=ok\nfile=ok\nUNKNOWN\nUNKNOWN\n"
              "[\"Orvane\",[[\"Sync\",\"add_to_orvane\"]]]\n"
              "Orvane ['View on web', 'open_cloud']\n"
              "paused=ok\nresumed=ok\n")
        << r.err;
}

// While a large upload runs, `status` lists it with its sizes; an upload the cloud refuses ends in
// a notice that `error list` shows and `error retry-all` settles once the cloud takes it again.
TEST_F(ShellStatus, TransfersAndFailedUploadsThroughTheCommandLine) {
    // The file has 50 * 1024 * 1024 = 52428800 bytes, which `status` shows as 50.0 MB. The delay
    // stays in force while the heading and the file's SYNCING are read. The 400 rule is deleted
    // before `retry-all`, or the retry would be refused again. `grep -c` fails when it counts 0,
    // but `wait_output` looks only at the printed text, so waiting for 0 works.
    auto r = sandbox(R"SH(
sock=/tmp/orvane$(id -u).sock
wait_socket() { for i in $(seq 100); do [ -S "$sock" ] && return 0; sleep 0.05; done; return 1; }
wait_output() { for i in $(seq 600); do [ "$(eval "$1")" = "$2" ] && return 0; sleep 0.1; done; echo "gave up: $(eval "$1")"; return 1; }
fakecloud --port 0 --write-endpoints /tmp/endpoints.json --account gd:ann@example.com >/tmp/fc.out 2>/tmp/fc.err &
for i in $(seq 100); do [ -s /tmp/endpoints.json ] && break; sleep 0.1; done
code=$(sed -n 's/^account gd ann@example.com login code //p' /tmp/fc.err)
cat > /tmp/ctl.py <<'PY'
import json, sys, urllib.request
base = json.load(open("/tmp/endpoints.json"))["control_url"]
body = sys.argv[3].encode() if len(sys.argv) > 3 else None
req = urllib.request.Request(base + sys.argv[2], data=body, method=sys.argv[1],
                             headers={"Content-Type": "application/json"})
urllib.request.urlopen(req).read()
PY
ORVANE_ENDPOINTS=/tmp/endpoints.json orvane-headless start; wait_socket || exit 1
printf '%s\n' "$code" | orvane-headless account add --cloud gd --path "$HOME/Drive" >/dev/null; echo "add=$?"
wait_output 'orvane-headless status | grep "Sync status"' "Sync status: SYNCED" || exit 1

# Every upload request is answered three seconds late: long enough to look at it.
python3 /tmp/ctl.py POST /faults '{"path": "/upload/*", "delay_ms": 3000}'
head -c 52428800 /dev/urandom > "$HOME/Drive/big.bin"
wait_output 'orvane-headless status | grep -c "^big.bin - uploading .* of 50.0 MB"' 1 && echo progress=shown
orvane-headless status | grep -c "^Syncing files:$"
orvane-headless status -f "$HOME/Drive/big.bin"
python3 /tmp/ctl.py DELETE /faults
wait_output 'orvane-headless status -f "$HOME/Drive/big.bin"' SYNCED && echo big=ok
wait_output 'orvane-headless status | grep -c "^Syncing files:$"' 0 && echo progress=gone

python3 /tmp/ctl.py POST /faults '{"path": "/upload/*", "status": 400, "body": {"error": {"code": 400, "message": "Bad Request", "errors": [{"domain": "global", "reason": "badRequest", "message": "Bad Request"}]}}}'
echo refused > "$HOME/Drive/bad.txt"
wait_output 'printf "0\n" | orvane-headless error list | grep -c "^1 - "' 1 && echo error=listed
orvane-headless status -f "$HOME/Drive/bad.txt"
python3 /tmp/ctl.py DELETE /faults
orvane-headless error retry-all; echo "retry=$?"
wait_output 'orvane-headless status -f "$HOME/Drive/bad.txt"' SYNCED && echo retried=ok
orvane-headless error list
orvane-headless quit >/dev/null
)SH");
    EXPECT_EQ(r.code, 0) << r.err;
    // The bare 1 is the count of `Syncing files:` headings.
    EXPECT_EQ(r.out,
              "add=0\nprogress=shown\n1\nSYNCING\nbig=ok\nprogress=gone\n"
              "error=listed\nERROR\nretry=0\nretried=ok\nNo errors or actions required.\n")
        << r.err;
}

// The daemon reaches the fake cloud through a forwarding port: closing it is the network going
// away (OFFLINE), opening it again brings the account back (SYNCED).
TEST_F(ShellStatus, TheApplicationIsOfflineWhileTheCloudCannotBeReached) {
    auto r = sandbox(SOCKET_HELPERS + FORWARDER_HELPERS + R"SH(
sock=/tmp/orvane$(id -u).sock
wait_socket() { for i in $(seq 100); do [ -S "$sock" ] && return 0; sleep 0.05; done; return 1; }
wait_output() { for i in $(seq 1200); do [ "$(eval "$1")" = "$2" ] && return 0; sleep 0.1; done; echo "gave up: $(eval "$1")"; return 1; }
fakecloud --port 0 --write-endpoints /tmp/real.json --account gd:ann@example.com >/tmp/fc.out 2>/tmp/fc.err &
for i in $(seq 100); do [ -s /tmp/real.json ] && break; sleep 0.1; done
code=$(sed -n 's/^account gd ann@example.com login code //p' /tmp/fc.err)
write_forwarder
real_port=$(python3 -c 'import json; print(json.load(open("/tmp/real.json"))["gd"]["api_url"].split(":")[2].split("/")[0])')
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed "s/127.0.0.1:$real_port/127.0.0.1:$port/g" /tmp/real.json > /tmp/endpoints.json
python3 /tmp/forward.py "$port" "$real_port" & fwd=$!
sleep 0.3
app_status() { ask '{"command": "get_app_status"}'; }
ORVANE_ENDPOINTS=/tmp/endpoints.json orvane-headless start; wait_socket || exit 1
printf '%s\n' "$code" | orvane-headless account add --cloud gd --path "$HOME/Drive" >/dev/null; echo "add=$?"
wait_output app_status '"SYNCED"' && echo online=ok
kill $fwd; wait $fwd 2>/dev/null
wait_output app_status '"OFFLINE"' && echo offline=ok
python3 /tmp/forward.py "$port" "$real_port" & fwd=$!
wait_output app_status '"SYNCED"' && echo back=ok
orvane-headless quit >/dev/null
)SH");
    EXPECT_EQ(r.code, 0) << r.err;
    // online=ok has to come first, since OFFLINE alone could also mean an account that never
    // connected. Each `wait_output` allows 1200 rounds of 0.1 s, about two minutes.
    EXPECT_EQ(r.out, "add=0\nonline=ok\noffline=ok\nback=ok\n") << r.err;
}

}  // namespace
}  // namespace orvane::e2e
