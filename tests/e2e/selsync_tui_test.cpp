// The terminal selective-sync browser as a user meets it: `orvane-headless selective-sync` in a
// tmux terminal, against the real daemon and fakecloud's Google Drive. Keys go in with
// `tmux send-keys`; what the terminal shows is read back with `tmux capture-pane` and polled
// until it shows what is awaited. Every screen looked at is printed to the test's log.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "headless/process.h"
#include "sandbox.h"
#include "sync_helpers.h"

namespace orvane::e2e {
namespace {

// Keeps nothing between tests: the terminal, the daemon and the cloud all live inside the script's
// sandbox and end with it.
class SelSyncTui : public ::testing::Test {
  protected:
    void SetUp() override {
        // Comes before the search for tools, so a machine without namespaces reports that reason
        // first, whatever else it lacks.
        if (!sandbox_available()) GTEST_SKIP() << "needs root and unshare";
        // GTEST_SKIP returns from SetUp, so the loop stops at the first tool that is absent and
        // the message names that one alone; a machine lacking two of them reports the second once
        // the first is installed. The sandbox keeps the existing PATH behind its own folders, so a
        // tool found here is found by the script too.
        for (const char* tool : {"curl", "tmux", "python3"})
            if (!headless::find_on_path(tool)) GTEST_SKIP() << "needs " << tool;
    }
};

// The lines the script marks as checks ("check ..."), in order.
std::string checks_of(const std::string& out) {
    // Works on the script's whole output, in which the printed screens and the check lines are
    // mixed.
    std::istringstream in(out);
    std::string line, checks;
    // rfind with position 0 can match only at the very start, so it is a prefix test and a line
    // with "check " further in is passed over. substr(6) drops the five letters and the space:
    // "check exit status: 0" becomes "exit status: 0". getline removes the line break, so one is
    // added back.
    while (std::getline(in, line))
        if (line.rfind("check ", 0) == 0) checks += line.substr(6) + "\n";
    // Every kept line ends in a line break, the last one included, which is why the expected text
    // ends in one as well. Without check lines the result is empty.
    return checks;
}

// One session from opening to OK: marks, propagation, saving, tree switching, the custom
// location checks, a folder of 5,000 files and a resized terminal.
TEST_F(SelSyncTui, ABrowsingSessionFromOpeningToOk) {
    // The steps build on each other and cannot be reordered freely. Saving leaves Extra unsynced,
    // which ^S requires; syncing it to Elsewhere/Extra then makes Elsewhere a location the daemon
    // refuses for the base folder. Each wait_for followed by exit 1 ends the script at the first
    // screen that does not appear, so no keys are sent to a wrong dialog. The browser runs inside
    // tmux, so its exit status is handed over through a file, and the sleep after it keeps the
    // pane open once the browser has left.
    auto r = sandbox(SYNC_HELPERS + SOCKET_HELPERS + TMUX_HELPERS + R"SH(
start_cloud gd:bob@example.com
op '{"op":"write","path":"/Docs/a.txt","content":"a"}'
op '{"op":"write","path":"/Docs/Sub/c.txt","content":"c"}'
op '{"op":"write","path":"/Docs/Café 日本語.txt","content":"u"}'
op '{"op":"write","path":"/Extra/e.txt","content":"e"}'
op '{"op":"write","path":"/b.txt","content":"b"}'
op '{"op":"mkdir","path":"/Big"}'
start_daemon || exit 1
add_account
wait_synced 60 || exit 1
# Big is unsynced over the socket, then gets 5,000 files in the cloud, which the daemon learns of
# (without downloading them) while the session below goes on.
acc=$(ask '{"command": "get_accounts"}' | python3 -c 'import json, sys; print(json.load(sys.stdin)[0]["id"])')
ask '{"command": "get_tree", "account_id": "'"$acc"'", "tree_id": "MAIN"}' >/dev/null
big=$(ask '{"command": "get_nodes", "parent_id": -1, "wait_for_children": true}' \
  | python3 -c 'import json, sys; print([n["id"] for n in json.load(sys.stdin) if n["title"] == "Big"][0])')
ask '{"command": "set_sync_option", "node_id": '"$big"', "sync_option": "UNSYNC"}' >/dev/null
ask '{"command": "save_sync_options"}' >/dev/null
for i in $(seq 300); do [ ! -e "$DRIVE/Big" ] && break; sleep 0.1; done
python3 -c 'import json; print(json.dumps([{"op": "write", "path": "/Big/f%04d.txt" % i, "content": "x", "by": "ann@example.com"} for i in range(5000)]))' > "$HOME/big.json"
ops_file "$HOME/big.json"
# A second account, whose folder is another synced location.
printf '%s\n' "$(new_code bob@example.com)" | orvane-headless account add --cloud gd --path "$HOME/Bob" >/dev/null 2>&1

tmux -u new-session -d -s "$TUI" -x 100 -y 40 \
  "LANG=C.UTF-8 orvane-headless selective-sync --account ann@example.com; echo \$? > $HOME/exit-status; sleep 600"
wait_for "b.txt" || exit 1
shot "opened"
echo "check $(screen | head -1 | sed 's/ *^X: Menu$//; s/^ *//')"
for l in "Sync new children" "Sync new top-level" "My Drive (" "Big >" "Docs >" "Extra >" "b.txt"; do
  echo "check $(line_of "$l" | sed 's/ *< OK >$//; s/─//g; s/┌ *//; s/ *┐$//')"
done

# Backspace, in both of its forms, at a tree root stays there: the menu then still offers to
# move the base folder, which it does only at a root.
keys BSpace; keys C-h; keys C-x
wait_for "Move base folder" || exit 1
echo "check root kept: $(line_of "My Drive (" | sed 's/─//g; s/┌ *//; s/ *┐$//')"
keys Escape
wait_cleared "Move base folder" || exit 1

# Into Docs (^N moves down as the arrow does), Sub unchecked: Docs becomes partly selected.
keys C-n Enter
wait_for "My Drive > Docs" || exit 1
wait_for "Café 日本語.txt" || exit 1
# Wide characters take two columns each: the frame's right edge stays in the last column.
echo "check $(line_of "Café") ends at column $(screen | grep -F "Café" | LC_ALL=C.UTF-8 wc -L)"
keys Space
wait_for "[ ] Sub >" || exit 1
shot "Sub unchecked"
echo "check $(screen | head -1 | sed 's/ *^X: Menu$//; s/^ *//')"
keys BSpace
wait_for "[/] Docs >" || exit 1
shot "Docs partly selected"
keys x
wait_for "[X] Docs >" || exit 1
echo "check toggled partial: $(line_of "Docs >")"
keys Space
wait_for "[ ] Docs >" || exit 1
echo "check toggled again: $(line_of "Docs >")"
keys Space
wait_for "[X] Docs >" || exit 1

# b.txt and Extra unchecked; switching to another tree asks, and Cancel keeps them.
keys Down Space
wait_for "[ ] Extra >" || exit 1
keys Down Space
wait_for "[ ] b.txt" || exit 1
keys C-x
wait_for "Undo changes" || exit 1
shot "menu with pending changes"
keys Down Down Down Down Down Enter
wait_for "Switching will discard current changes." || exit 1
shot "switching asks"
keys Tab Enter
wait_cleared "Switching will discard" || exit 1
echo "check after cancel: $(line_of "My Drive (" | sed 's/─//g; s/┌ *//; s/ *┐$//') | $(line_of "b.txt") | $(screen | head -1 | grep -o '(.*)')"

# Saving: the unchecked items leave the disk for the trash; the cloud keeps them.
keys C-x
wait_for "Save changes" || exit 1
keys Down Down Down Enter
wait_for "(no changes)" || exit 1
for i in $(seq 300); do [ ! -e "$DRIVE/b.txt" ] && [ ! -e "$DRIVE/Big" ] && [ ! -e "$DRIVE/Extra" ] && break; sleep 0.1; done
echo "check on disk: $(ls "$DRIVE" | tr '\n' ' ')"
echo "check in the trash: $(LC_ALL=C ls "$HOME/.local/share/Trash/files" | tr '\n' ' ')"
echo "check in the cloud: $(cloud_tree | grep -c -E '^/(b\.txt |Big/$|Extra/$|Extra/e\.txt )')"

# ^S on a file is refused.
keys End
keys C-s
wait_for "Only unsynced folders can be synced to a custom location." || exit 1
shot "^S on a file"
keys Enter
wait_cleared "Only unsynced folders" || exit 1

# ^S on Extra: confirmed, the daemon syncs Extra to a folder of its own outside the Drive.
keys C-p
keys C-s
wait_for "Path: " || exit 1
keys C-u; text "$HOME/Elsewhere"; keys Enter
wait_for "Sync Extra under" || exit 1
shot "confirm custom location"
keys Enter
wait_for "Extra (" || exit 1
echo "check synced elsewhere: $(line_of "Extra (")"
for i in $(seq 300); do [ -n "$(find "$HOME/Elsewhere" -name e.txt 2>/dev/null)" ] && break; sleep 0.1; done
echo "check downloaded there: $(cd "$HOME" && find Elsewhere -type f)"

# ^S on Big: a location inside the other account's folder, or inside this account's own, is
# refused and the selector comes back.
keys Home C-s
wait_for "Path: " || exit 1
keys C-u; text "$HOME/Bob/In"; keys Enter
wait_for "Please select another location." || exit 1
shot "location inside a synced folder"
keys Enter
wait_for "Path: " || exit 1
wait_cleared "Please select another location." || exit 1
echo "check asked again: $(screen | grep -o 'Path: [^ ]*' | sed "s|$HOME|HOME|")"
keys C-u; text "$DRIVE/Docs/Inside"; keys Enter
wait_for "Please select another location." || exit 1
keys Enter
wait_for "Path: " || exit 1
keys Escape
wait_cleared "Path: " || exit 1
echo "check own folder asked again: $([ -e "$DRIVE/Docs/Inside" ] && echo folder made || echo no folder made)"

# Moving the base folder to a folder that holds another synced location (Extra, synced to
# Elsewhere/Extra above) passes that check, the location itself being free, but the daemon
# refuses it: an error, and the base folder stays where it was.
keys C-x
wait_for "Move base folder" || exit 1
keys Down Down Down Down Down Enter
wait_for "Path: " || exit 1
keys C-u; text "$HOME/Elsewhere"; keys Enter
wait_for "Move My Drive to" || exit 1
keys Enter
wait_for "Orvane Error" || exit 1
shot "the daemon refused the location"
keys Enter
wait_cleared "Orvane Error" || exit 1
echo "check refused: $(line_of "My Drive (" | sed 's/─//g; s/┌ *//; s/ *┐$//') | $([ -d "$DRIVE" ] && echo base kept || echo base gone)"

# Big has 5,000 files by now: it opens, and its last file is reached by End and by paging. The
# daemon may still be storing what the cloud told it: till it has them all, Big is entered again.
keys Home Enter
for i in $(seq 60); do
  wait_for "My Drive > Big" >/dev/null || break
  keys End
  sleep 0.5
  screen | grep -qF "f4999.txt" && break
  keys BSpace; wait_for "My Drive (" >/dev/null; keys Enter
done
wait_for "f4999.txt" || exit 1
keys Home
wait_for "f0000.txt" || exit 1
keys PPage NPage NPage
wait_for "f0058.txt" || exit 1
echo "check paged: first $(screen | grep -o 'f[0-9]*\.txt' | head -1), last $(screen | grep -o 'f[0-9]*\.txt' | tail -1)"
keys End
wait_for "f4999.txt" || exit 1
shot "end of the big folder"
before=$(screen)

# Resized to 60x20 and back: each size is drawn whole.
tmux resize-window -t "$TUI" -x 60 -y 20
for i in $(seq 300); do [ "$(screen | wc -l)" = 20 ] && screen | tail -1 | grep -q '┘' && break; sleep 0.1; done
wait_for "f4999.txt" || exit 1
shot "60x20"
echo "check small: $(screen | wc -l) lines, widest $(screen | LC_ALL=C.UTF-8 wc -L), legend at $(screen | grep -n 'Legend' | cut -d: -f1), bottom $(screen | tail -1 | cut -c1-3)"
tmux resize-window -t "$TUI" -x 100 -y 40
for i in $(seq 300); do [ "$(screen)" = "$before" ] && break; sleep 0.1; done
echo "check back to 100x40: $([ "$(screen)" = "$before" ] && echo same as before || echo different)"
[ "$(screen)" = "$before" ] || shot "100x40 again"

# OK saves and leaves.
keys Tab Enter
for i in $(seq 300); do [ -e "$HOME/exit-status" ] && break; sleep 0.1; done
echo "check exit status: $(cat "$HOME/exit-status" 2>/dev/null)"
tmux kill-server
stop_daemon
)SH");
    // Printed before the expectations and flushed, so the screens stand in the log ahead of a
    // failure message and are there on success too.
    std::cout << r.out << std::flush;
    // Tells how far the script came. 1 is what the waits exit with when an awaited screen is
    // missing, and 99 means that the sandbox could not set up its mounts. After a stop part way,
    // the comparison below fails as well, and the last check line it did receive shows where the
    // session ended.
    EXPECT_EQ(r.code, 0) << r.err;
    // The home folder has a random name, so paths are shown with HOME in its place. The 4 in the
    // cloud counts b.txt, Big, Extra and Extra/e.txt: unsyncing removed them from disk alone.
    // Paging shows f0030 to f0058, which is 29 rows, and two pages of 29 from f0000 land on f0058.
    // The widths 100 and 60 equal the terminal's, so wide characters and resizing do not push the
    // frame out. The bottom corner is one character cut as three bytes, its length in UTF-8.
    EXPECT_EQ(checks_of(r.out),
              "Google Drive - ann@example.com (no changes)\n"
              "[X] Sync new children of partially-synced folders automatically\n"
              "[X] Sync new top-level cloud items automatically\n"
              "My Drive (HOME/Drive)\n"
              "[ ] Big >\n"
              "[X] Docs >\n"
              "[X] Extra >\n"
              "[X] b.txt\n"
              "root kept: My Drive (HOME/Drive)\n"
              "[X] Café 日本語.txt ends at column 100\n"
              "Google Drive - ann@example.com (*UNSAVED CHANGES*)\n"
              "toggled partial: [X] Docs >\n"
              "toggled again: [ ] Docs >\n"
              "after cancel: My Drive (HOME/Drive) | [ ] b.txt | (*UNSAVED CHANGES*)\n"
              "on disk: Docs \n"
              "in the trash: Big Extra b.txt e.txt \n"
              "in the cloud: 4\n"
              "synced elsewhere: [X] Extra (HOME/Elsewhere/Extra) >\n"
              "downloaded there: Elsewhere/Extra/e.txt\n"
              "asked again: Path: HOME/Bob/In_\n"
              "own folder asked again: no folder made\n"
              "refused: My Drive (HOME/Drive) | base kept\n"
              "paged: first f0030.txt, last f0058.txt\n"
              "small: 20 lines, widest 60, legend at 15, bottom └\n"
              "back to 100x40: same as before\n"
              "exit status: 0\n");
}

}  // namespace
}  // namespace orvane::e2e
