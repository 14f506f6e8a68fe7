// Scenarios a user meets, each run by the real daemon and command line against fakecloud's Google
// Drive in its own sandbox: what was there before the account, both sides editing, names that
// differ only in case, the base folder vanishing or emptied, names that never sync, and a cloud
// that fails, limits or forgets the access token. After each the trees agree wherever both sides
// sync, no partial file is left, and no version that existed is lost.
#include <gtest/gtest.h>

#include "headless/process.h"
#include "sandbox.h"
#include "sync_helpers.h"

namespace orvane::e2e {
namespace {

// Looking for curl out here is enough, because the sandbox puts its own folders in front of the
// existing PATH and keeps the rest. Either skip in SetUp prevents the test body from running.
class Scenario : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sandbox_available()) GTEST_SKIP() << "needs root and unshare";
        if (!headless::find_on_path("curl")) GTEST_SKIP() << "needs curl for fakecloud's control API";
    }
};

// Three files exist before the account does: one equal on both sides, one that differs and one on
// each side alone. Equal content is adopted silently, so uploads=1 stands for "local only.txt" and
// nothing else. The sed cuts the trailing hash from each listed file, leaving bare paths, and
// differs.txt appearing once shows that no second copy was made. The answers 1 and 1 pick the
// first conflict and its first option, after which the disk still holds the local version.
TEST_F(Scenario, AnExistingFolderIsAdoptedAndOnlyADifferenceIsAsked) {
    auto r = sandbox(SYNC_HELPERS + R"SH(
start_cloud
op '{"op":"write","path":"/Docs/same.txt","content":"same on both"}'
op '{"op":"write","path":"/Docs/differs.txt","content":"the cloud version"}'
op '{"op":"write","path":"/cloud only.txt","content":"from the cloud"}'
mkdir -p "$DRIVE/Docs"
printf 'same on both' > "$DRIVE/Docs/same.txt"
printf 'the local version' > "$DRIVE/Docs/differs.txt"
printf 'from here' > "$DRIVE/local only.txt"
start_daemon || exit 1
add_account
wait_conflicts 1 || exit 1
# Until the user answers, the cloud keeps its version and nothing is doubled.
cloud_tree | sed 's/ [0-9a-f]*$//'
echo "cloud differs.txt: $(curl -sf "$URL/_fakecloud/accounts/$ACC/tree?format=text" | grep -c "$(printf 'the cloud version' | md5sum | cut -d' ' -f1)")"
# The only upload was the file nobody else had.
echo "uploads=$(uploads)"
printf '1\n1\n' | orvane-headless conflict list >/dev/null 2>&1
wait_synced 60 && echo "synced"
cat "$DRIVE/Docs/differs.txt"; echo
stop_daemon
)SH");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "/Docs/\n/Docs/differs.txt\n/Docs/same.txt\n/cloud only.txt\n/local only.txt\n"
              "cloud differs.txt: 1\nuploads=1\nsynced\nthe local version\n");
}

TEST_F(Scenario, EditsOnBothSidesFollowTheChosenPolicyWithoutAsking) {
    // edit_both pauses the daemon so that both edits exist before it sees either; without the
    // pause the first could be synced before the second is made, and there would be no conflict.
    // The loops wait up to 30 seconds for the winning content itself before asking for the synced
    // state. The hash of "edited here" is taken with echo because the file is written with echo:
    // the newline is part of the content, whereas the cloud's text has none.
    auto r = sandbox(SYNC_HELPERS + R"SH(
start_cloud
op '{"op":"write","path":"/mine.txt","content":"first"}'
op '{"op":"write","path":"/theirs.txt","content":"first"}'
start_daemon || exit 1
add_account
wait_synced 60 || exit 1
edit_both() {
  orvane-headless pause
  echo "edited here" > "$DRIVE/$1"
  op '{"op":"write","path":"/'"$1"'","content":"edited in the cloud"}'
  orvane-headless resume
}
# The first case (an edit on both sides), its second option: keep local.
printf '1\n2\n0\n' | orvane-headless conflict resolution >/dev/null
edit_both mine.txt
for i in $(seq 300); do [ "$(curl -sf "$URL/_fakecloud/accounts/$ACC/tree?format=text" | grep -c "$(echo 'edited here' | md5sum | cut -d' ' -f1)")" = 1 ] && break; sleep 0.1; done
wait_synced 60 && echo "mine: $(cat "$DRIVE/mine.txt")"
# Then keep cloud: the local edit goes to the trash, not away.
printf '1\n3\n0\n' | orvane-headless conflict resolution >/dev/null
edit_both theirs.txt
for i in $(seq 300); do grep -q cloud "$DRIVE/theirs.txt" && break; sleep 0.1; done
wait_synced 60 && echo "theirs: $(cat "$DRIVE/theirs.txt")"
echo "in the trash: $(cat "$HOME"/.local/share/Trash/files/theirs*.txt 2>/dev/null)"
# The cloud edit that lost is a revision of mine.txt.
curl -sf "$URL/_fakecloud/accounts/$ACC/tree" | grep -o '"md5":"[^"]*"' | sort -u \
  | grep -q "$(printf 'edited in the cloud' | md5sum | cut -d' ' -f1)" && echo "cloud edit kept as a revision"
echo "conflicts asked: $(conflicts)"
echo "partials=$(partials)"
stop_daemon
)SH");
    EXPECT_EQ(r.code, 0) << r.err;
    // No conflict may reach the user, as the policy chosen beforehand settles both. The copy in
    // the trash is the local edit of theirs.txt, which lost to the cloud.
    EXPECT_EQ(r.out,
              "mine: edited here\ntheirs: edited in the cloud\nin the trash: edited here\n"
              "cloud edit kept as a revision\nconflicts asked: 0\npartials=0\n");
}

TEST_F(Scenario, NamesThatDifferOnlyInCaseAreRenamedBothWays) {
    // One rename starts on disk and the other in the cloud, and both change nothing but the case
    // of letters. The listing must hold exactly three entries: a rename taken for a new file would
    // leave report.txt or plan.TXT beside its new spelling.
    auto r = sandbox(SYNC_HELPERS + R"SH(
start_cloud
op '{"op":"write","path":"/report.txt","content":"r"}'
op '{"op":"write","path":"/Notes/plan.TXT","content":"p"}'
start_daemon || exit 1
add_account
wait_synced 60 || exit 1
mv "$DRIVE/report.txt" "$DRIVE/Report.txt"
op '{"op":"rename","path":"/Notes/plan.TXT","name":"plan.txt"}'
wait_synced 60 && echo "renamed"
cloud_tree | sed 's/ [0-9a-f]*$//'
stop_daemon
)SH");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "renamed\n/Notes/\n/Notes/plan.txt\n/Report.txt\n");
}

TEST_F(Scenario, ABaseFolderThatVanishesIsPausedAndCarriesOnWhenItComesBack) {
    // The missing folder must not be read as the deletion of everything in it. The three seconds
    // give the daemon time to notice and react wrongly if it were going to. The tree is compared
    // before the new cloud file is written, since that write changes the listing. Once the folder
    // is back, syncing resumes without a command from the user.
    auto r = sandbox(SYNC_HELPERS + R"SH(
start_synced_pair || exit 1
before=$(cloud_tree)
mv "$DRIVE" "$HOME/Drive.away"
sleep 3
[ "$(cloud_tree)" = "$before" ] && echo "cloud untouched while away"
op '{"op":"write","path":"/while away.txt","content":"new"}'
mv "$HOME/Drive.away" "$DRIVE"
wait_synced 60 && echo "back in sync"
[ -f "$DRIVE/while away.txt" ] && echo "the cloud's change arrived"
stop_daemon
)SH");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "cloud untouched while away\nback in sync\nthe cloud's change arrived\n");
}

TEST_F(Scenario, AnEmptiedBaseFolderDeletesNothingInTheCloud) {
    // Unlike a vanished folder, this one is still there when the daemon starts, only without its
    // visible contents, so its existence alone cannot tell the daemon that something is wrong. The
    // loop waits for a first entry in the error list, and the 0 fed to the command answers its
    // prompt. The two seconds after that leave room for a late deletion to show up in the cloud.
    auto r = sandbox(SYNC_HELPERS + R"SH(
start_synced_pair || exit 1
before=$(cloud_tree)
orvane-headless quit >/dev/null; wait_gone
# Emptied while the daemon was away, as an unmounted disk or a slip of rm looks.
rm -rf "$DRIVE"/*
start_daemon || exit 1
for i in $(seq 300); do printf '0\n' | orvane-headless error list 2>/dev/null | grep -q '^1 - ' && break; sleep 0.2; done
printf '0\n' | orvane-headless error list 2>/dev/null | grep -c '^1 - '
sleep 2
[ "$(cloud_tree)" = "$before" ] && echo "cloud untouched"
stop_daemon
)SH");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "1\ncloud untouched\n");
}

TEST_F(Scenario, ExcludedNamesAndSymbolicLinksStayLocal) {
    // real.txt is the control: once it has reached the cloud, uploading is known to work.
    // Something that should not happen cannot be polled for, so a fixed two seconds follow before
    // the listing is taken. One link points inside the base folder and one outside it, to /etc,
    // and neither may be followed or uploaded. The local listing shows that all six names stay on
    // disk.
    auto r = sandbox(SYNC_HELPERS + R"SH(
start_cloud
start_daemon || exit 1
add_account
wait_synced 60 || exit 1
echo "real" > "$DRIVE/real.txt"
echo "lock" > "$DRIVE/.~lock.real.txt#"
echo "swap" > "$DRIVE/real.txt.swp"
echo "temp" > "$DRIVE/download.tmp"
ln -s "$DRIVE/real.txt" "$DRIVE/link.txt"
ln -s /etc "$DRIVE/etc"
for i in $(seq 300); do cloud_tree | grep -q '^/real.txt' && break; sleep 0.1; done
sleep 2
cloud_tree | sed 's/ [0-9a-f]*$//'
ls -A "$DRIVE" | LC_ALL=C sort | tr '\n' ' '; echo
stop_daemon
)SH");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "/real.txt\n.~lock.real.txt# download.tmp etc link.txt real.txt real.txt.swp \n");
}

TEST_F(Scenario, ACloudThatFailsLimitsAndDropsIsRiddenOut) {
    // The files are put in the cloud before the faults are set, and the faults are set before the
    // daemon starts, so its first requests meet them. Each fault has a budget: three downloads cut
    // after 1000 bytes of about 300000, two 429 replies on the API and two 503 replies on uploads.
    auto r = sandbox(SYNC_HELPERS + R"SH(
start_cloud
for i in $(seq 1 8); do op "{\"op\":\"write\",\"path\":\"/In/f$i.bin\",\"size\":$((300000 + i))}"; done
# Rate limits with a wait to honour, server errors, and connections dropped mid-body.
fault '{"path":"/drive/v3/files/*","query_contains":"alt=media","first":3,"close_after_bytes":1000}'
fault '{"path":"/drive/v3/*","first":2,"status":429,"headers":{"Retry-After":"1"},"body":{"error":{"code":429,"message":"Rate Limit Exceeded","errors":[{"domain":"usageLimits","reason":"rateLimitExceeded","message":"Rate Limit Exceeded"}]}}}'
fault '{"path":"/upload/*","first":2,"status":503,"body":{"error":{"code":503,"message":"Backend Error","errors":[{"domain":"global","reason":"backendError","message":"Backend Error"}]}}}'
start_daemon || exit 1
add_account
wait_synced 120 && echo "downloads=ok"
mkdir "$DRIVE/Out"
for i in $(seq 1 5); do head -c $((200000 + i)) /dev/urandom > "$DRIVE/Out/u$i.bin"; done
wait_synced 120 && echo "uploads=ok"
echo "partials=$(partials)"
echo "faults fired: $(curl -sf "$URL/_fakecloud/faults" | grep -o '"fired": *[0-9]*' | sed 's/.*: *//' | tr '\n' ' ')"
stop_daemon
)SH");
    EXPECT_EQ(r.code, 0) << r.err;
    // The counts 3 2 2 follow the order in which the faults were set and equal their budgets, so
    // every fault really struck and the test cannot pass on an undisturbed run. partials=0 shows
    // that the cut downloads left no unfinished file behind.
    EXPECT_EQ(r.out, "downloads=ok\nuploads=ok\npartials=0\nfaults fired: 3 2 2 \n");
}

TEST_F(Scenario, AnExpiredAccessTokenIsRenewedWithoutTheUser) {
    // The tokens are expired only after a first full sync, so the running daemon holds one that
    // has stopped working. A change on each side then forces it to talk to the cloud again. The
    // empty error list shows that it never asked for a new login.
    auto r = sandbox(SYNC_HELPERS + R"SH(
start_cloud
op '{"op":"write","path":"/a.txt","content":"a"}'
start_daemon || exit 1
add_account
wait_synced 60 || exit 1
curl -sf -X POST -H 'Content-Type: application/json' -d '{}' "$URL/_fakecloud/accounts/$ACC/expire-tokens" >/dev/null
echo "local" > "$DRIVE/local.txt"
op '{"op":"write","path":"/cloud.txt","content":"cloud"}'
wait_synced 60 && echo "synced"
printf '0\n' | orvane-headless error list 2>/dev/null | head -1
stop_daemon
)SH");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "synced\nNo errors or actions required.\n");
}

// Long: run by `./run soak`, not in the default run.
TEST_F(Scenario, DISABLED_SoakTheNetworkGoneForAMinute) {
    if (!headless::find_on_path("python3")) GTEST_SKIP() << "needs python3 for the forwarding port";
    // Binding to port 0 lets the system choose a free port, which is then reused for both runs of
    // the forwarder so the daemon finds the same address again. endpoints.json is copied first
    // because redirecting sed's output onto its own input would empty it. op keeps using the real
    // URL, so the cloud can be edited while the daemon is cut off. The offline edits touch
    // different files on each side, so no conflict is expected.
    auto r = sandbox(SYNC_HELPERS + FORWARDER_HELPERS + R"SH(
write_forwarder
start_cloud
op '{"op":"write","path":"/Docs/a.txt","content":"a"}'
# The daemon reaches fakecloud through a forwarding port: closing it is the network going away.
real_port=$(echo "$URL" | sed 's/.*://')
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cp "$HOME/endpoints.json" "$HOME/real.json"
sed "s/127.0.0.1:$real_port/127.0.0.1:$port/g" "$HOME/real.json" > "$HOME/endpoints.json"
python3 /tmp/forward.py "$port" "$real_port" & fwd=$!
sleep 0.3
start_daemon || exit 1
add_account
wait_synced 60 || exit 1
kill $fwd; wait $fwd 2>/dev/null
# Both sides change while the network is gone.
echo "made offline" > "$DRIVE/offline.txt"
echo "edited offline" > "$DRIVE/Docs/a.txt"
op '{"op":"write","path":"/cloud while offline.txt","content":"c"}'
sleep 60
python3 /tmp/forward.py "$port" "$real_port" & fwd=$!
wait_synced 180 && echo "synced after the outage"
echo "partials=$(partials)"
stop_daemon
kill $fwd
)SH");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "synced after the outage\npartials=0\n");
}

}  // namespace
}  // namespace orvane::e2e
