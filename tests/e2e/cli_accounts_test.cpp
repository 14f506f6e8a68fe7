// The command line's account-facing commands against a stand-in daemon: a small socket server
// that answers from a table and records every request. Accounts can only be added against a
// provider's real login, so this is how selection, status and rule editing meet accounts here.
#include <gtest/gtest.h>

#include "headless/process.h"
#include "sandbox.h"

namespace orvane::e2e {
namespace {

// Started as "<folder>/orvane-headless start", the form the command line looks for, it binds the
// daemon's socket, answers each request from replies.json (ignore rules are kept as state) and
// appends the request to requests.txt. A command missing from the table gets no bytes.
const std::string STANDIN = R"SH(
cat > standin.py <<'PY'
import json, os, socket, sys
replies = json.load(open("replies.json"))
srv = socket.socket(socket.AF_UNIX)
srv.bind("/tmp/orvane%d.sock" % os.getuid())
srv.listen(8)
rules = replies.pop("rules", "")
while True:
    conn, _ = srv.accept()
    data = b""
    while True:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
        try:
            req = json.loads(data)
            break
        except ValueError:
            continue
    with open("requests.txt", "a") as log:
        log.write(json.dumps(req, sort_keys=True) + "\n")
    cmd = req.get("command")
    if cmd == "set_ignore_rules":
        rules, reply = req["ignore_rules"], True
    elif cmd == "clear_ignore_rules":
        rules, reply = "", True
    elif cmd == "get_ignore_rules":
        reply = rules
    elif cmd in replies:
        reply = replies[cmd]
    else:
        conn.close()
        continue
    conn.sendall(json.dumps(reply).encode())
    conn.close()
PY
mkdir -p standin
printf '#!/bin/bash\npython3 "$HOME/standin.py"\n' > standin/orvane-headless
chmod +x standin/orvane-headless
./standin/orvane-headless start &
for i in $(seq 100); do [ -S /tmp/orvane$(id -u).sock ] && break; sleep 0.05; done
)SH";

// Ann has two accounts under one address, so her email alone is ambiguous, while Bob's is unique.
// The order matters too: it gives the numbers of the account menu, where 2 means o1.
const std::string ACCOUNTS = R"([
  {"id": "g1", "cloud": "gd", "email": "ann@example.com", "name": "Ann"},
  {"id": "o1", "cloud": "od", "email": "ann@example.com", "name": "Ann"},
  {"id": "d1", "cloud": "dx", "email": "bob@example.com", "name": "Bob"}])";

class CliWithAccounts : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sandbox_available()) GTEST_SKIP() << "needs root and unshare";
        if (!headless::find_on_path("python3")) GTEST_SKIP() << "needs python3 for the stand-in";
    }
    // Runs the script after starting the stand-in with these replies.
    Result run(const std::string& replies, const std::string& script) {
        return sandbox("cat > replies.json <<'JS'\n" + replies + "\nJS\n" + STANDIN + script);
    }
};

// Walks through the ways to pick an account. A cloud without an email and an unknown email both
// fail before an option is requested, so the log holds two get_export_option requests: d1 for Bob
// and o1 for Ann. Wrong answers repeat the prompt: 'xx' is refused and 'od' taken, then 9 is
// refused and 2 selects o1. The last call passes a value, so it sends set_export_option instead.
TEST_F(CliWithAccounts, AccountSelection) {
    auto r = run(R"({"get_accounts": )" + ACCOUNTS + R"(, "get_export_option": "MS_OFFICE",
  "set_export_option": true})", R"SH(
orvane-headless account list; echo "list=$?"
orvane-headless export-option --cloud gd; echo "cloud-only=$?"
orvane-headless export-option --account nobody@example.com; echo "unknown=$?"
orvane-headless export-option --account bob@example.com; echo "bob=$?"
printf 'xx\nod\n' | orvane-headless export-option --account ann@example.com; echo "ann=$?"
printf '9\n2\n' | orvane-headless export-option OPEN_DOCUMENT; echo "chosen=$?"
grep -c '"command": "get_export_option"' requests.txt
grep '"command": "get_export_option"' requests.txt | grep -o '"account_id": "[a-z0-9]*"' | tr '\n' ' '; echo
grep '"command": "set_export_option"' requests.txt
)SH");
    // This is the result of the script's last command alone; the others' exit codes are echoed
    // into the output as name=code.
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "ann@example.com (Google Drive)\nann@example.com (OneDrive)\nbob@example.com (Dropbox)\n"
              "list=0\n"
              "No such account added yet.\ncloud-only=1\n"
              "No such account added yet.\nunknown=1\n"
              "Export option: MS_OFFICE\nbob=0\n"
              "There are 2 accounts with that email address. Please specify the cloud provider: (gd, od): "
              "Error: 'xx' is not one of gd, od.\n"
              "There are 2 accounts with that email address. Please specify the cloud provider: (gd, od): "
              "Export option: MS_OFFICE\nann=0\n"
              "There are multiple accounts.\n1 - ann@example.com (Google Drive)\n"
              "2 - ann@example.com (OneDrive)\n3 - bob@example.com (Dropbox)\n"
              "Choose an account (Input 1 - 3): Error: 9 is not in the range 1<=x<=3.\n"
              "Choose an account (Input 1 - 3): chosen=0\n"
              "2\n\"account_id\": \"d1\" \"account_id\": \"o1\" \n"
              "{\"account_id\": \"o1\", \"command\": \"set_export_option\", \"export_option\": "
              "\"OPEN_DOCUMENT\"}\n");
}

// Combines three replies into one report. 1536 of 3072 bytes becomes 1.5 KB of 3.0 KB at 1024
// bytes per KB, which is 50.0%. The scan has size 0 and is printed without amounts or a
// percentage, and the ERROR state adds the hint about the list commands.
TEST_F(CliWithAccounts, StatusListsAccountsStateAndTransfers) {
    auto r = run(R"({"get_accounts": )" + ACCOUNTS + R"(, "get_app_status": "ERROR",
  "get_progress_items": [
    {"filename": "report.pdf", "type": "UPLOAD", "size": 3072, "transferred_bytes": 1536},
    {"filename": "Photos", "type": "SCAN", "size": 0, "transferred_bytes": 0}]})", R"SH(
orvane-headless status; echo "status=$?"
)SH");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "Accounts:\nann@example.com (Google Drive)\nann@example.com (OneDrive)\n"
              "bob@example.com (Dropbox)\n\nSync status: ERROR\n"
              "(See orvane-headless error list or orvane-headless conflict list for details.)\n\n"
              "Syncing files:\nreport.pdf - uploading 1.5 KB of 3.0 KB (50.0%)\nPhotos - scanning\n"
              "status=0\n");
}

TEST_F(CliWithAccounts, IgnoreRulesAreEditedAsOneText) {
    auto r = run(R"({"get_accounts": [{"id": "d1", "cloud": "dx", "email": "bob@example.com"}],
  "rules": "x"})", R"SH(
orvane-headless ignore-rules add a 'b c'; echo "add=$?"
orvane-headless ignore-rules list
orvane-headless ignore-rules clear; echo "clear=$?"
orvane-headless ignore-rules list
grep '"command": "set_ignore_rules"' requests.txt
)SH");
    EXPECT_EQ(r.code, 0) << r.err;
    // The quoted 'b c' stays one rule despite its space. In the logged request the line breaks are
    // JSON escapes, hence the doubled backslashes here.
    EXPECT_EQ(r.out,
              "add=0\nx\na\nb c\nclear=0\nNo ignore rules set.\n"
              "{\"account_id\": \"d1\", \"command\": \"set_ignore_rules\", \"ignore_rules\": "
              "\"x\\na\\nb c\"}\n");
}

TEST_F(CliWithAccounts, ADaemonThatGivesNoReplyIsAFailure) {
    auto r = run(R"({})", R"SH(
orvane-headless account list; echo "list=$?"
)SH");
    EXPECT_EQ(r.code, 0) << r.err;
    // Standard output holds just the echoed code, because the explanation goes to standard error.
    EXPECT_EQ(r.out, "list=1\n");
    EXPECT_NE(r.err.find("No reply from Orvane; the request may not have completed."),
              std::string::npos)
        << r.err;
}

}  // namespace
}  // namespace orvane::e2e
