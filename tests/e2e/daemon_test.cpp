/*
 * Drives the built orvane-headless program end to end, from starting and stopping the daemon to
 * its settings, log database and socket protocol. Each test joins HELPERS to a bash script and
 * hands both to sandbox(), which gives the script a new HOME and an empty /tmp, so no daemon or
 * database carries over from one test to the next. The script prints labelled lines, and the test
 * compares the whole output with the expected text. The scripts do not run under set -e, so a
 * failing command goes unnoticed unless its status is printed or it ends the script. After a start
 * they call wait_socket, because the commands that follow need a daemon that already listens.
 */
#include <gtest/gtest.h>

#include "headless/process.h"
#include "sandbox.h"

namespace orvane::e2e {
namespace {

// Shell helpers for the scripts: wait for the daemon's socket, or for it to be gone.
const std::string HELPERS = R"SH(
sock=/tmp/orvane$(id -u).sock
wait_socket() { for i in $(seq 100); do [ -S "$sock" ] && return 0; sleep 0.05; done; return 1; }
daemon_pid() { pgrep -f "orvane-headless start" | head -1; }
wait_gone() { for i in $(seq 240); do [ -z "$(daemon_pid)" ] && return 0; sleep 0.05; done; return 1; }
# How many records of the log database carry exactly this message.
logged() { sqlite3 "$HOME/.config/Orvane-headless/logs.db" "SELECT COUNT(*) FROM logs WHERE message = '$1'"; }
)SH";

// Holds no state of its own. The skip in SetUp also keeps the test body from running, so on a
// machine without namespaces no script is started at all.
class Daemon : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sandbox_available()) GTEST_SKIP() << "needs root and unshare";
    }
};

// The daemon has no terminal (ps prints ?) and is not the leader of its session, which on Linux
// means that opening a terminal later cannot make it the controlling one. The second start must
// find the first daemon and still exit with 0. The final 1 is the number of "clean exit" records,
// so quit led to one orderly shutdown and not just to a vanished process.
TEST_F(Daemon, StartDetachesIntoItsPrivateFolderAndQuitStopsIt) {
    auto r = sandbox(HELPERS + R"SH(
orvane-headless start; echo "start=$?"
wait_socket || { echo "no socket"; exit 1; }
pid=$(daemon_pid)
echo "tty=$(ps -o tty= -p "$pid" | tr -d ' ')"
[ "$(ps -o sid= -p "$pid" | tr -d ' ')" = "$pid" ] && echo leader=yes || echo leader=no
echo "mode=$(stat -c %a "$HOME/.config/Orvane-headless")"
[ -f "$HOME/.config/Orvane-headless/out.txt" ] && echo out=yes
echo "sockmode=$(stat -c %a "$sock")"
orvane-headless start; echo "again=$?"
orvane-headless quit; echo "quit=$?"
wait_gone && echo gone=yes || echo gone=no
[ -e "$sock" ] && echo sock=yes || echo sock=no
logged "clean exit"
)SH");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "start=0\ntty=?\nleader=no\nmode=700\nout=yes\nsockmode=600\n"
              "Orvane is already running.\nagain=0\nquit=0\ngone=yes\nsock=no\n1\n");
}

// The variable and the option name different profiles on purpose: only Orvane-dev may appear under
// .config, so the option wins. The plain quit at the end needs no profile, since the socket's path
// depends on the user id alone. wait_gone comes last, so exit code 0 also means the daemon has
// ended.
TEST_F(Daemon, ProfileDevUsesItsOwnFolderForEverything) {
    auto r = sandbox(HELPERS + R"SH(
ORVANE_PROFILE=other orvane-headless start --profile dev
wait_socket || exit 1
ls "$HOME/.config"
ls "$HOME/.config/Orvane-dev" | grep -E '^(out.txt|settings.db)$'
orvane-headless quit >/dev/null; wait_gone
)SH");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Orvane-dev\nout.txt\nsettings.db\n");
}

// The signals are sent back to back, so the second can arrive while the first is still being
// handled. One "quitting" and one "clean exit" record show that the shutdown ran once, and the
// socket file has to be gone as well.
TEST_F(Daemon, TwoInterruptsGiveOneOrderlyStop) {
    auto r = sandbox(HELPERS + R"SH(
orvane-headless start; wait_socket || exit 1
pid=$(daemon_pid)
kill -INT "$pid"; kill -INT "$pid"
wait_gone && echo gone=yes || echo gone=no
logged quitting; logged "clean exit"
[ -e "$sock" ] && echo sock=yes || echo sock=no
)SH");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "gone=yes\n1\n1\nsock=no\n");
}

// The second daemon runs in the foreground with --no-daemon, so its exit status can be read
// directly, and its output goes to a file to stay out of the comparison. Giving way counts as
// success: it exits with 0. The first daemon is stopped by a signal because quit would need the
// socket file that was removed.
TEST_F(Daemon, ASecondDaemonOnTheSameFolderQuitsAndLeavesTheFirstAlone) {
    auto r = sandbox(HELPERS + R"SH(
orvane-headless start; wait_socket || exit 1
first=$(daemon_pid)
# Without the socket file the command line no longer sees the first daemon; only the settings
# database's lock stands between them.
rm "$sock"
orvane-headless start --no-daemon > second.txt 2>&1; echo "second=$?"
logged "It seems that another Orvane app is currently running. Will quit now."
kill -0 "$first" && echo first=alive
kill -INT "$first"; wait_gone && echo gone=yes
)SH");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "second=0\n1\nfirst=alive\ngone=yes\n");
}

TEST_F(Daemon, TheLogDatabaseIsReadableWhileRunningAndHoldsNoSecret) {
    // The queries run beside the live daemon, so they fail if it keeps readers out. In SQLite an
    // auto_vacuum of 2 means incremental. The row that reports Core initialized has id = run_id,
    // which makes a run's id the id of that record; after a second start the table holds two
    // distinct run ids, hence 2|1. The glob logs.db* takes in SQLite's side files too, where
    // recent writes may still sit.
    auto r = sandbox(HELPERS + R"SH(
db="$HOME/.config/Orvane-headless/logs.db"
orvane-headless start --debug 0; wait_socket || exit 1
orvane-headless set-proxy MANUAL SOCKS5 127.0.0.1 1080 alice pw-e2e-7f3a; echo "set=$?"
orvane-headless get-proxy | grep Password
sqlite3 "$db" "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name" | tr '\n' ' '; echo
sqlite3 "$db" "PRAGMA auto_vacuum"
sqlite3 "$db" "SELECT id = run_id FROM logs WHERE message LIKE 'Core(app_version=%) initialized'"
[ "$(sqlite3 "$db" "SELECT COUNT(*) FROM logs WHERE levelno = 10")" -gt 0 ] && echo debug-rows=yes
orvane-headless quit >/dev/null; wait_gone
orvane-headless start; wait_socket || exit 1
orvane-headless quit >/dev/null; wait_gone
sqlite3 "$db" "SELECT COUNT(DISTINCT run_id), MIN(run_id) < MAX(run_id) FROM logs WHERE message LIKE 'Core(%'"
cat "$HOME/.config/Orvane-headless/"logs.db* "$HOME/.config/Orvane-headless/out.txt" | grep -a -c pw-e2e-7f3a
)SH");
    // The verdict on the password is the last 0 in the text. grep -c exits with 1 when it counts
    // nothing, so the script's exit code is no sign of failure here.
    EXPECT_EQ(r.out,
              "set=0\nPassword: ***\napp_runs event_logs logs \n2\n1\ndebug-rows=yes\n2|1\n0\n");
}

TEST_F(Daemon, SettingsAndProxyThroughTheCommandLine) {
    auto r = sandbox(HELPERS + R"SH(
settings="$HOME/.config/Orvane-headless/settings.db"
orvane-headless start; wait_socket || exit 1
cat "$HOME/.crontab"
orvane-headless config run_on_startup
orvane-headless config run_on_startup off; echo "off=$?"
orvane-headless config run_on_startup
[ -s "$HOME/.crontab" ] && echo table=kept || echo table=empty
orvane-headless config --list
# An empty user name: neither it nor the password that follows is stored.
orvane-headless set-proxy MANUAL HTTP proxy.example 3128 "" pw-e2e-41c9; echo "set=$?"
orvane-headless get-proxy
orvane-headless quit >/dev/null; wait_gone
sqlite3 "$settings" "SELECT * FROM settings WHERE key = 'proxy_config'" | cut -d'|' -f2-
grep -a -c pw-e2e-41c9 "$settings" "$HOME/.config/Orvane-headless/"logs.db* "$HOME/.config/Orvane-headless/out.txt" | grep -v ':0$'
)SH");
    EXPECT_EQ(r.code, 1) << r.err;  // the last grep finds the password nowhere
    EXPECT_EQ(r.out,
              "@reboot orvane-headless start >/dev/null 2>&1\nTrue\noff=0\nFalse\ntable=empty\n"
              "run_on_startup: False\nallow_analytics: True\nset=0\n"
              "Mode: MANUAL\nType: HTTP\nHost: proxy.example\nPort: 3128\nUsername: \nPassword: ***\n"
              "{\"mode\":\"MANUAL\",\"type\":\"HTTP\",\"host\":\"proxy.example\",\"port\":3128,"
              "\"username\":null,\"password\":null}\n")
        << r.err;
}

TEST_F(Daemon, AFreshDaemonHasNoAccounts) {
    // The same sentence comes with different exit codes: list and status have nothing to show and
    // succeed with 0, while export-option cannot do its work without an account and returns 1.
    auto r = sandbox(HELPERS + R"SH(
orvane-headless start; wait_socket || exit 1
orvane-headless account list; echo "list=$?"
orvane-headless status; echo "status=$?"
orvane-headless export-option --cloud gd; echo "export=$?"
orvane-headless quit >/dev/null; wait_gone
)SH");
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string none = "No accounts added yet. See orvane-headless account add --help.\n";
    EXPECT_EQ(r.out, none + "list=0\n" + none + "status=0\n" + none + "export=1\n") << r.err;
}

// Without accounts the shell still answers at once: everything is synced, no path belongs to an
// account, and the file manager's menu offers to sync a folder.
TEST_F(Daemon, TheShellAnswersForPathsOutsideEveryAccount) {
    if (!headless::find_on_path("python3")) GTEST_SKIP() << "needs python3 for raw socket clients";
    // The Python client closes its sending side to mark the end of the request, then reads until
    // the daemon closes the connection. Replies are JSON, which is why SYNCED is expected with its
    // quotes.
    auto r = sandbox(HELPERS + R"SH(
orvane-headless start; wait_socket || exit 1
mkdir -p "$HOME/Documents"
orvane-headless status -f "$HOME/Documents"; echo "file=$?"
orvane-headless status | tail -1; echo "status=$?"
python3 - <<'PY'
import json, os, socket
def ask(request):
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(10)
    s.connect("/tmp/orvane%d.sock" % os.getuid())
    s.sendall(json.dumps(request).encode())
    s.shutdown(socket.SHUT_WR)
    data = b""
    while True:
        chunk = s.recv(4096)
        if not chunk: break
        data += chunk
    return data.decode()
print(ask({"command": "get_app_status"}))
print(ask({"command": "context_menu_items", "full_path": os.environ["HOME"] + "/Documents"}))
PY
orvane-headless quit >/dev/null; wait_gone
)SH");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "UNKNOWN\nfile=0\nNo accounts added yet. See orvane-headless account add --help.\nstatus=0\n"
              "\"SYNCED\"\n[\"Orvane\",[[\"Sync\",\"add_to_orvane\"]]]\n")
        << r.err;
}

TEST_F(Daemon, RawSocketRequests) {
    if (!headless::find_on_path("python3")) GTEST_SKIP() << "needs python3 for raw socket clients";
    // The first request arrives in three pieces 50 ms apart and spells the command IS-ALIVE, so
    // the daemon must gather input until the end and accept capitals and dashes. An unknown
    // command and a request that is not an object get an empty reply, and the daemon keeps serving
    // afterwards. Mode 666 takes the socket file's permissions out of the way before the user
    // nobody tries, so the silence has to come from elsewhere.
    auto r = sandbox(HELPERS + R"SH(
cat > /tmp/raw.py <<'PY'
import os, socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.settimeout(10)
s.connect("/tmp/orvane%d.sock" % os.getuid())
for part in sys.argv[1:]:
    s.sendall(part.encode()); time.sleep(0.05)
s.shutdown(socket.SHUT_WR)
data = b""
while True:
    chunk = s.recv(4096)
    if not chunk: break
    data += chunk
print(repr(data.decode()))
PY
orvane-headless start; wait_socket || exit 1
python3 /tmp/raw.py '{"comm' 'and": "IS-' 'ALIVE"}'
python3 /tmp/raw.py '{"command": "frobnicate"}'
python3 /tmp/raw.py '[1, 2]'
python3 /tmp/raw.py '{"command": "is_file_shared", "full_path": "/x"}'
python3 /tmp/raw.py '{"command":"GET-ACCOUNTS"}'
chmod 666 "$sock"
# Refused at connect or closed without a reply: either way another user gets no answer.
other=$(runuser -u nobody -- python3 /tmp/raw.py '{"command": "is_alive"}' 2>/dev/null || true)
if [ -z "$other" ] || [ "$other" = "''" ]; then echo no-answer; else echo "answered: $other"; fi
orvane-headless quit >/dev/null; wait_gone
)SH");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "'true'\n''\n''\n'false'\n'[]'\nno-answer\n");
}

}  // namespace
}  // namespace orvane::e2e
