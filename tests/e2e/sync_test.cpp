// The whole path as a user meets it: the real daemon, the real command line and fakecloud's
// Google Drive over loopback, each test in its own sandbox with its own HOME. Waits are for a
// condition (both trees equal), bounded in real time; nothing here measures speed.
#include <gtest/gtest.h>

#include "headless/process.h"
#include "sandbox.h"
#include "sync_helpers.h"

namespace orvane::e2e {
namespace {

// Each test runs one script against fakecloud and the daemon, and compares what it printed with a
// fixed text. `start_cloud` comes first because it sets URL, ACC and CODE, which the later helpers
// read. Cloud files are usually made with `op` before the daemon starts, then the account is added
// with CODE and the script waits for a state before it prints a marker. Where both trees can be
// equal the wait is `wait_synced`; elsewhere a loop polls for a file, a conflict or a count.
// Values that differ between runs are replaced or cut off before the comparison.
class Sync : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sandbox_available()) GTEST_SKIP() << "needs root and unshare";
        if (!headless::find_on_path("curl")) GTEST_SKIP() << "needs curl for fakecloud's control API";
    }
};

TEST_F(Sync, AnAccountAddedFromTheCommandLineSyncsBothWays) {
    // The bad path lies below a regular file, so no folder can be made there; with /dev/null as
    // input the command has no code to read. The second `account add` needs `new_code` because
    // CODE was spent on the first login. The prompt ends without a line break, so the answer
    // follows it on the same line and `sed` removes the prompt. new.txt is written and deleted
    // before the wait, so whatever the daemon saw of it, both sides must end without it.
    auto r = sandbox(SYNC_HELPERS + R"SH(
start_cloud
op '{"op":"mkdir","path":"/Docs"}'
op '{"op":"write","path":"/Docs/a.txt","content":"alpha"}'
op '{"op":"mkdir","path":"/Docs/Sub Dir é"}'
op '{"op":"write","path":"/Docs/Sub Dir é/b.bin","size":300000}'
op '{"op":"write","path":"/top.txt","content":"top"}'
start_daemon || exit 1

# The folder does not exist yet: it is made when syncing starts. A bad path is refused before
# any login link is printed.
mkdir -p "$HOME/afile"; rmdir "$HOME/afile"; echo x > "$HOME/afile"
orvane-headless account add --cloud gd --path "$HOME/afile/sub" </dev/null; echo "bad path=$?"
printf '%s\n' "$CODE" | orvane-headless account add --cloud gd --path "$DRIVE" 2>/dev/null \
  | sed -e 's/login: http:[^ ]*/login: LINK/' -e 's/Please enter the auth code: //'
orvane-headless account list
printf '%s\n' "$(new_code)" | orvane-headless account add --cloud gd --path "$DRIVE" 2>/dev/null | tail -1 \
  | sed 's/Please enter the auth code: //'
wait_synced 60 && echo "first sync=ok"

# Local changes: an edit, new items, a rename, a move and a deletion.
echo "edited here" > "$DRIVE/top.txt"
echo "new here" > "$DRIVE/new.txt"
mkdir "$DRIVE/New Dir"; echo "inside" > "$DRIVE/New Dir/x.txt"
mv "$DRIVE/Docs/a.txt" "$DRIVE/Docs/a2.txt"
mv "$DRIVE/Docs/Sub Dir é/b.bin" "$DRIVE/b.bin"
rm "$DRIVE/new.txt"
wait_synced 60 && echo "local changes=ok"

# Cloud changes: the same kinds.
op '{"op":"write","path":"/Docs/a2.txt","content":"edited in the cloud"}'
op '{"op":"write","path":"/cloud.txt","content":"new in the cloud"}'
op '{"op":"rename","path":"/top.txt","name":"top renamed.txt"}'
op '{"op":"move","path":"/b.bin","to":"/Docs"}'
op '{"op":"trash","path":"/New Dir/x.txt"}'
wait_synced 60 && echo "cloud changes=ok"
cat "$DRIVE/Docs/a2.txt"; echo
echo "partials=$(partials)"

echo y | orvane-headless account remove ann@example.com | sed 's/.*\[y\/N\]: //'
orvane-headless account list
ls "$DRIVE" | LC_ALL=C sort | tr '\n' ' '; echo
stop_daemon
)SH");
    EXPECT_EQ(r.code, 0) << r.err;
    // Removing the account leaves the files on disk, so the last line still lists them. New Dir
    // stays although its only file was trashed in the cloud, and b.bin is missing because it was
    // moved into Docs.
    const std::string expected_tail =
        "bad path=1\n"
        "Enter the following link in your browser and login: LINK\n"
        "Account ann@example.com successfully added!\n"
        "ann@example.com (Google Drive)\n"
        "Account ann@example.com is already being synced.\n"
        "first sync=ok\n"
        "local changes=ok\n"
        "cloud changes=ok\n"
        "edited in the cloud\n"
        "partials=0\n"
        "Account ann@example.com removed.\n"
        "No accounts added yet. See orvane-headless account add --help.\n"
        "Docs New Dir cloud.txt top renamed.txt \n";
    const auto tail = r.out.find("bad path=");
    // `substr` throws when its start is npos, so the test stops here if the marker is missing.
    ASSERT_NE(tail, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(tail), expected_tail);
    // The text before the marker quotes a path in the sandbox's home, so only its beginning is
    // checked. `rfind` with position 0 can match nowhere but at the start.
    EXPECT_EQ(r.out.rfind("Provided path \"", 0), 0u) << r.out;
}

TEST_F(Sync, ARestartedDaemonCarriesOnFromItsChangeToken) {
    // The journal is cleared after both offline changes and before the restart, so the daemon
    // requests in it come from the restarted daemon. The listing pattern wants the query to stop
    // after "in parents": `q='x'+in+parents&` is counted, while `q='x'+in+parents+and+` goes on
    // with a further condition and is not.
    auto r = sandbox(SYNC_HELPERS + R"SH(
start_cloud
op '{"op":"mkdir","path":"/Docs"}'
op '{"op":"write","path":"/Docs/a.txt","content":"alpha"}'
start_daemon || exit 1
printf '%s\n' "$CODE" | orvane-headless account add --cloud gd --path "$DRIVE" >/dev/null 2>&1
wait_synced 60 || exit 1
stop_daemon
op '{"op":"write","path":"/Docs/while away.txt","content":"made while the daemon was stopped"}'
echo "local while away" > "$DRIVE/Docs/local.txt"
curl -sf -X DELETE "$URL/_fakecloud/journal" >/dev/null
start_daemon || exit 1
orvane-headless account list
wait_synced 60 && echo "after restart=ok"
# Carrying on from the stored token: the changes feed is read, and no folder is listed again.
journal=$(curl -sf "$URL/_fakecloud/journal" | grep -o '"path":"[^"]*","query":"[^"]*"')
echo "changes read=$(echo "$journal" | grep -q '"path":"/drive/v3/changes"' && echo yes || echo no)"
# A folder listing asks for a parent's children and nothing more: its query ends "in parents".
echo "folders listed=$(echo "$journal" | grep '"path":"/drive/v3/files"' | grep -c 'q=[^&"]*in\(+\|%20\)parents\($\|&\|"\)')"
stop_daemon
)SH");
    EXPECT_EQ(r.code, 0) << r.err;
    // The two journal lines belong together: an empty journal would also give folders listed=0,
    // but then changes read would be no.
    EXPECT_EQ(r.out, "ann@example.com (Google Drive)\nafter restart=ok\nchanges read=yes\nfolders listed=0\n");
}

TEST_F(Sync, AnEditOnBothSidesIsAConflictResolvedFromTheCommandLine) {
    // `echo 0` answers the conflict prompt without choosing, so the polling loop leaves the
    // conflict open. The two edits are made moments apart and either may count as the later one,
    // so `sed` takes the word cloud or local out of the message. The revision is found by the MD5
    // of the text from `printf`, which adds no line break; with `echo` the hash would differ from
    // that of the content written by `op`.
    auto r = sandbox(SYNC_HELPERS + R"SH(
start_cloud
op '{"op":"write","path":"/notes.txt","content":"first"}'
start_daemon || exit 1
printf '%s\n' "$CODE" | orvane-headless account add --cloud gd --path "$DRIVE" >/dev/null 2>&1
wait_synced 60 || exit 1
# Both edits land while syncing is paused, so neither side has seen the other's.
orvane-headless pause
echo "edited here" > "$DRIVE/notes.txt"
op '{"op":"write","path":"/notes.txt","content":"edited in the cloud"}'
orvane-headless resume
for i in $(seq 300); do echo 0 | orvane-headless conflict list 2>/dev/null | grep -q '^1 - ' && break; sleep 0.2; done
# The first conflict, its first option: keep the local edit and upload it.
printf '1\n1\n' | orvane-headless conflict list 2>/dev/null | sed 's/^Choose [^:]*: //' | grep -E '^[0-9] - ' \
  | sed 's/^1 - There is a later \(cloud\|local\) edit/1 - There is a later edit/'
wait_synced 60 && echo "synced"
cat "$DRIVE/notes.txt"
# The cloud's edit is not lost: it is a revision of the file.
curl -sf "$URL/_fakecloud/accounts/$ACC/tree" | grep -o '"revisions":\[[^]]*\]' | grep -o '"md5":"[^"]*"' | sort -u \
  | grep -q "$(printf 'edited in the cloud' | md5sum | cut -d' ' -f1)" && echo "cloud edit kept as a revision"
echo 0 | orvane-headless conflict list 2>/dev/null | head -1
stop_daemon
)SH");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "1 - There is a later edit of notes.txt that is causing a conflict.\n"
              "1 - Keep local changes and upload\n"
              "2 - Keep cloud changes and download\n"
              "synced\nedited here\ncloud edit kept as a revision\nNo conflicts.\n");
}

// Run by `./run soak` until understood: it passes alone in about 20 s, but once timed out in a
// loaded full run; a time-out now prints the daemon's warnings and errors.
TEST_F(Sync, DISABLED_SoakADaemonKilledDuringTransfersCarriesOnAfterARestart) {
    // SIGKILL cannot be caught, so the daemon gets no chance to tidy up or save its state. The
    // sizes run from 1501000 to 1530000 bytes, enough for a kill to land between the second file
    // and the last. `wait_gone` must pass before the restart, or the old process could still be
    // there. Drive allows several files of one name in a folder, so an upload repeated after the
    // restart could show as a second copy and raise the count above 30.
    auto r = sandbox(SYNC_HELPERS + R"SH(
start_cloud
op '{"op":"mkdir","path":"/Down"}'
for i in $(seq 1 30); do op "{\"op\":\"write\",\"path\":\"/Down/f$i.bin\",\"size\":$((1500000 + i * 1000))}"; done
start_daemon || exit 1
printf '%s\n' "$CODE" | orvane-headless account add --cloud gd --path "$DRIVE" >/dev/null 2>&1
# Killed as soon as the first files are down, with more on their way.
for i in $(seq 600); do [ "$(find "$DRIVE/Down" -type f 2>/dev/null | wc -l)" -ge 2 ] && break; sleep 0.05; done
kill -KILL "$(daemon_pid)"; wait_gone
echo "killed during downloads with $(find "$DRIVE/Down" -name 'f*.bin' | wc -l) of 30 down"
start_daemon || exit 1
wait_synced 120 && echo "downloads=ok"

mkdir "$DRIVE/Up"
for i in $(seq 1 30); do head -c $((1500000 + i * 1000)) /dev/urandom > "$DRIVE/Up/u$i.bin"; done
for i in $(seq 600); do [ "$(cloud_tree | grep -c '^/Up/u')" -ge 2 ] && break; sleep 0.05; done
kill -KILL "$(daemon_pid)"; wait_gone
echo "killed during uploads"
start_daemon || exit 1
wait_synced 120 && echo "uploads=ok"
echo "partials=$(partials)"
# Each upload is in the cloud once.
echo "cloud copies=$(cloud_tree | grep -c '^/Up/u')"
stop_daemon
)SH");
    EXPECT_EQ(r.code, 0) << r.err;
    const auto first = r.out.find('\n');
    // Without this stop, npos + 1 would wrap to 0 and the whole output would be compared below.
    ASSERT_NE(first, std::string::npos) << r.out;
    // How many files were down at the kill varies from run to run, so this line is checked by its
    // beginning only.
    EXPECT_EQ(r.out.rfind("killed during downloads with ", 0), 0u) << r.out;
    EXPECT_EQ(r.out.substr(first + 1),
              "downloads=ok\nkilled during uploads\nuploads=ok\npartials=0\ncloud copies=30\n");
}

TEST_F(Sync, AGoogleDocumentFollowsTheExportOption) {
    // `wait_synced` cannot be used here: the cloud tree shows the document as `/Plan -`, while the
    // disk holds Plan.gddoc with a hash, so the trees never match. Each round waits until the
    // wanted file is there and is the only visible entry, which also proves that the previous
    // format's file was removed. If that takes over a minute the loop just ends, and the listing
    // printed next shows what was left.
    auto r = sandbox(SYNC_HELPERS + R"SH(
start_cloud
op '{"op":"native","path":"/Plan"}'
start_daemon || exit 1
printf '%s\n' "$CODE" | orvane-headless account add --cloud gd --path "$DRIVE" >/dev/null 2>&1
orvane-headless export-option
for i in $(seq 600); do [ -f "$DRIVE/Plan.gddoc" ] && break; sleep 0.1; done
ls "$DRIVE"
# The link file: the document's address, its id and the account, in that order.
sed -e 's|"url": "[^"]*"|"url": URL|' -e 's|"file_id": "[^"]*"|"file_id": ID|' "$DRIVE/Plan.gddoc"; echo
for option in MS_OFFICE OPEN_DOCUMENT LINK; do
  orvane-headless export-option "$option"
  case $option in MS_OFFICE) want=Plan.docx ;; OPEN_DOCUMENT) want=Plan.odt ;; LINK) want=Plan.gddoc ;; esac
  for i in $(seq 600); do [ -f "$DRIVE/$want" ] && [ "$(ls "$DRIVE" | grep -vc '^\.')" = 1 ] && break; sleep 0.1; done
  echo "$option: $(ls "$DRIVE" | tr '\n' ' ')"
done
stop_daemon
)SH");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "Export option: LINK\n"
              "Plan.gddoc\n"
              "{\"url\": URL, \"file_id\": ID, \"account_email\": \"ann@example.com\"}\n"
              "MS_OFFICE: Plan.docx \n"
              "OPEN_DOCUMENT: Plan.odt \n"
              "LINK: Plan.gddoc \n");
}

TEST_F(Sync, ACopiedLinkFileBecomesACopyOfTheDocumentInTheCloud) {
    // `cp` gives the copy the same file_id as the original, so the script waits for the two ids to
    // differ before it reads the copy's. The search in the tree accepts id and name in either
    // order, and `[^{}]*` keeps the match inside one JSON object, so the id of one file cannot
    // pair with the name of another.
    auto r = sandbox(SYNC_HELPERS + R"SH(
start_cloud
op '{"op":"native","path":"/Plan","content":"the plan"}'
start_daemon || exit 1
printf '%s\n' "$CODE" | orvane-headless account add --cloud gd --path "$DRIVE" >/dev/null 2>&1
for i in $(seq 600); do [ -f "$DRIVE/Plan.gddoc" ] && break; sleep 0.1; done
cp "$DRIVE/Plan.gddoc" "$DRIVE/Plan copy.gddoc"
for i in $(seq 600); do cloud_tree | grep -q '^/Plan copy ' && break; sleep 0.1; done
cloud_tree
file_id() { grep -o '"file_id": "[^"]*"' "$1" | sed 's/.*"\([^"]*\)"$/\1/'; }
# The copy's link file was rewritten to point at the new document, the original's still points
# at the original.
for i in $(seq 300); do [ "$(file_id "$DRIVE/Plan copy.gddoc")" != "$(file_id "$DRIVE/Plan.gddoc")" ] && break; sleep 0.1; done
copy_id=$(file_id "$DRIVE/Plan copy.gddoc")
curl -sf "$URL/_fakecloud/accounts/$ACC/tree" | grep -q "\"id\": *\"$copy_id\"[^{}]*\"name\": *\"Plan copy\"\|\"name\": *\"Plan copy\"[^{}]*\"id\": *\"$copy_id\"" \
  && echo "the copy's link names the copy"
[ "$(file_id "$DRIVE/Plan.gddoc")" != "$copy_id" ] && echo "the original's link is unchanged"
stop_daemon
)SH");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "/Plan -\n/Plan copy -\n"
              "the copy's link names the copy\nthe original's link is unchanged\n");
}

TEST_F(Sync, AnExportEditedHereWhileTheDocumentChangedInTheCloudIsAConflict) {
    // Dating the cloud edit one minute ahead makes it the later one on every run, so the message
    // can be compared with the word cloud in it. The document is exported as Plan.docx, but the
    // conflict names it Plan. After the choice the script looks for the new text in the file, as
    // the file exists already and its presence would prove nothing.
    auto r = sandbox(SYNC_HELPERS + R"SH(
start_cloud
op '{"op":"native","path":"/Plan","content":"base"}'
start_daemon || exit 1
printf '%s\n' "$CODE" | orvane-headless account add --cloud gd --path "$DRIVE" >/dev/null 2>&1
orvane-headless export-option MS_OFFICE >/dev/null
for i in $(seq 600); do [ -f "$DRIVE/Plan.docx" ] && break; sleep 0.1; done
sleep 1
orvane-headless pause
echo "local edit" > "$DRIVE/Plan.docx"
# The document's new head revision is later than the local edit.
op "{\"op\":\"write\",\"path\":\"/Plan\",\"content\":\"cloud edit\",\"modified_time\":\"$(date -u -d '+1 minute' +%Y-%m-%dT%H:%M:%S.000Z)\"}"
orvane-headless resume
for i in $(seq 300); do echo 0 | orvane-headless conflict list 2>/dev/null | grep -q '^1 - ' && break; sleep 0.2; done
# The first conflict, its second option: keep the cloud's document and download it.
printf '1\n2\n' | orvane-headless conflict list 2>/dev/null | sed 's/^Choose [^:]*: //' | grep -E '^[0-9] - '
for i in $(seq 300); do grep -q "cloud edit" "$DRIVE/Plan.docx" && break; sleep 0.1; done
tail -1 "$DRIVE/Plan.docx"; echo
echo 0 | orvane-headless conflict list 2>/dev/null | head -1
stop_daemon
)SH");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "1 - There is a later cloud edit of Plan that is causing a conflict.\n"
              "1 - Keep local changes and upload\n"
              "2 - Keep cloud changes and download\n"
              "cloud edit\nNo conflicts.\n");
}

// Choosing folders over the socket as the terminal browser does: the tree, its nodes once
// listed, a pending choice and its summary, then saving it; the files on disk follow and the
// cloud is left as it was.
TEST_F(Sync, FoldersChosenOverTheSocketLeaveOrReturnToTheDisk) {
    if (!headless::find_on_path("python3")) GTEST_SKIP() << "needs python3 for raw socket clients";
    // Ids are looked up by title because they are not known beforehand. The account id goes into
    // the JSON as a string and node ids as bare numbers; parent -1 lists the top level. A choice
    // is only pending until `save_sync_options`, which is why the status is asked before and after
    // it. While Photos is left out the two trees differ, so the first wait looks for the folder to
    // vanish and `wait_synced` returns only after it is chosen again.
    auto r = sandbox(SYNC_HELPERS + SOCKET_HELPERS + R"SH(
start_cloud
op '{"op":"write","path":"/Docs/a.txt","content":"alpha"}'
op '{"op":"write","path":"/Photos/p1.jpg","size":20000}'
op '{"op":"write","path":"/Photos/Trip/p2.jpg","size":30000}'
start_daemon || exit 1
printf '%s\n' "$CODE" | orvane-headless account add --cloud gd --path "$DRIVE" >/dev/null 2>&1
wait_synced 60 || exit 1
# The nodes of a listing as "title:option", sorted; or the id of the one titled $1.
options() { python3 -c 'import json, sys; print(" ".join(sorted("%s:%s" % (n["title"], n["sync_option"]) for n in json.load(sys.stdin))))'; }
id_of() { python3 -c 'import json, sys; print([n["id"] for n in json.load(sys.stdin) if n["title"] == sys.argv[1]][0])' "$1"; }
acc=$(ask '{"command": "get_accounts"}' | python3 -c 'import json, sys; print(json.load(sys.stdin)[0]["id"])')
ask '{"command": "get_tree", "account_id": "'"$acc"'", "tree_id": "MAIN"}' | sed "s|$HOME|HOME|"
ask '{"command": "get_nodes", "parent_id": -1, "wait_for_children": true}' | options
photos=$(ask '{"command": "get_nodes", "parent_id": -1}' | id_of Photos)
ask '{"command": "get_nodes", "parent_id": '"$photos"', "wait_for_children": true}' | options
ask '{"command": "set_sync_option", "node_id": '"$photos"', "sync_option": "UNSYNC"}'
ask '{"command": "get_selsync_status"}'
ask '{"command": "save_sync_options"}'
for i in $(seq 300); do [ ! -e "$DRIVE/Photos" ] && break; sleep 0.1; done
echo "here: $(ls "$DRIVE" | tr '\n' ' ')"
# Each item went to the trash on its own, the folder last once emptied.
echo "trash: $(LC_ALL=C ls "$HOME/.local/share/Trash/files" | tr '\n' ' ')"
echo "cloud: $(cloud_tree | grep -c '^/Photos')"
ask '{"command": "get_selsync_status"}'
# Chosen again: the folder comes back from the cloud.
ask '{"command": "set_sync_option", "node_id": '"$photos"', "sync_option": "SYNC"}'
ask '{"command": "save_sync_options"}'
wait_synced 60 && echo "back=ok"
stop_daemon
)SH");
    EXPECT_EQ(r.code, 0) << r.err;
    // The 4 cloud entries are Photos, Trip and the two pictures, all still there after the folder
    // left the disk.
    EXPECT_EQ(r.out,
              "[true,true,\"HOME/Drive\"]\n"
              "Docs:SYNC Photos:SYNC\n"
              "Trip:SYNC p1.jpg:SYNC\n"
              "\"WILL_UNSYNC\"\n\"WILL_UNSYNC\"\ntrue\n"
              "here: Docs \ntrash: Photos Trip p1.jpg p2.jpg \ncloud: 4\n"
              "\"NO_CHANGES\"\n"
              "\"WILL_SYNC_ONLY\"\ntrue\nback=ok\n");
}

TEST_F(Sync, AFolderOfFiveThousandFilesDeletedHereIsTrashedInTheCloudWithOneRequest) {
    if (!headless::find_on_path("python3")) GTEST_SKIP() << "needs python3 to read fakecloud's JSON";
    // The number of files is awaited before `settled`, since the status does not tell how many
    // have arrived. The journal is cleared just before `rm`, so that the downloads are not in it.
    // The script then waits for the folder to leave the cloud tree, and only afterwards for
    // SYNCED, so that late requests for single files would still be counted. The text tree leaves
    // out trashed items, so the JSON tree is read to find them.
    auto r = sandbox(SYNC_HELPERS + R"SH(
start_cloud
python3 -c 'import json; print(json.dumps([{"op": "write", "path": "/Big/f%04d.txt" % i, "content": "x%d" % i, "by": "ann@example.com"} for i in range(5000)]))' > "$HOME/big.json"
ops_file "$HOME/big.json"
op '{"op":"write","path":"/keep.txt","content":"kept"}'
# Both trees are compared by counts and names here: hashing 5,000 files per look is too slow.
settled() {
  for i in $(seq 600); do orvane-headless status 2>/dev/null | grep -q "Sync status: SYNCED" && return 0; sleep 0.1; done
  echo "not settled"; orvane-headless status; return 1
}
start_daemon || exit 1
add_account
for i in $(seq 1200); do [ "$(find "$DRIVE/Big" -type f 2>/dev/null | wc -l)" = 5000 ] && break; sleep 0.1; done
settled || exit 1
echo "here: $(find "$DRIVE/Big" -type f | wc -l)"
curl -sf -X DELETE "$URL/_fakecloud/journal" >/dev/null
rm -r "$DRIVE/Big"
for i in $(seq 600); do cloud_tree | grep -q '^/Big' || break; sleep 0.1; done
# Settled: the children's own removals found their folder gone and left the cloud alone.
settled || exit 1
echo "cloud: $(cloud_tree | tr '\n' ' ')/ here: $(ls "$DRIVE")"
curl -sf "$URL/_fakecloud/journal" | python3 -c '
import json, sys
changing = [e["method"] + " " + e["path"] for e in json.load(sys.stdin) if e["method"] != "GET"]
print("changing requests: %d %s" % (len(changing), " ".join(m.split(" ")[0] for m in changing)))'
curl -sf "$URL/_fakecloud/accounts/$ACC/tree" | python3 -c '
import json, sys
files = json.load(sys.stdin)["files"]
big = [f for f in files if f["path"] == "/Big"]
inside = [f for f in files if f["path"].startswith("/Big/")]
print("folder trashed: %s; files: %d, in the trash with it: %d" % (
    big[0]["trashed"], len(inside), sum(1 for f in inside if f["trashed"])))'
stop_daemon
)SH");
    EXPECT_EQ(r.code, 0) << r.err;
    // The hash is keep.txt's MD5 as `cloud_tree` prints it, so it changes with the content written
    // above.
    EXPECT_EQ(r.out,
              "here: 5000\n"
              "cloud: /keep.txt 4d8b6084f3d167b76cac66a22a91be02 / here: keep.txt\n"
              "changing requests: 1 PATCH\n"
              "folder trashed: True; files: 5000, in the trash with it: 5000\n");
}

TEST_F(Sync, NoFolderIsSyncedByTwoAccounts) {
    // With the first account at All/Ann, the second tries a folder inside it, then one that
    // contains it, then one apart from both. Each try gets a fresh code, so none can fail over a
    // spent one.
    auto r = sandbox(SYNC_HELPERS + R"SH(
start_cloud gd:bob@example.com
start_daemon || exit 1
add_as() {
  printf '%s\n' "$1" | orvane-headless account add --cloud gd --path "$2" 2>/dev/null | tail -1 \
    | sed -e 's/Please enter the auth code: //' -e "s|$HOME|HOME|"
}
add_as "$CODE" "$HOME/All/Ann"
add_as "$(new_code bob@example.com)" "$HOME/All/Ann/Inside"
add_as "$(new_code bob@example.com)" "$HOME/All"
add_as "$(new_code bob@example.com)" "$HOME/Bob"
orvane-headless account list
stop_daemon
)SH");
    EXPECT_EQ(r.code, 0) << r.err;
    // The second account is listed once, so the two refused tries left nothing behind.
    EXPECT_EQ(r.out,
              "Account ann@example.com successfully added!\n"
              "Chosen location HOME/All/Ann/Inside is already being synced. Please choose another location.\n"
              "Chosen location HOME/All is already being synced. Please choose another location.\n"
              "Account bob@example.com successfully added!\n"
              "ann@example.com (Google Drive)\nbob@example.com (Google Drive)\n");
}

}  // namespace
}  // namespace orvane::e2e
