// The terminal browser's logic without a terminal: a small fake of the daemon's selective-sync
// tree behind the IPC interface, and scripted answers to the browser's questions.
#include "launcher/selsync/selsync_manager.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>

namespace orvane::selsync {
namespace {

namespace stdfs = std::filesystem;

// `option` is the choice as it stands now and `saved` the one last stored. Leaving `saved` out
// makes them equal, so the node has no pending change; "UNSYNC" with saved "SYNC" is a folder
// unchecked but not yet saved.
json node(int64_t id, const std::string& type, const std::string& title, const std::string& option,
          const std::string& saved = "") {
    json n = {
        {"id", id},
        {"type", type},
        {"title", title},
        {"curr_sync_option", saved.empty() ? option : saved},
        {"sync_option", option},
        {"sync_path", nullptr},
        {"mime_type", type == "FOLDER" ? "application/vnd.google-apps.folder" : "text/plain"}};
    return n;
}

// The daemon's side: one open tree of nodes by parent; pending when any choice differs from the
// saved one. Every request is recorded; `down` makes a command go unanswered.
class FakeDaemon : public SelSyncIpc {
  public:
    // Keyed by the parent's id, with the tree constants such as MAIN_TREE as keys for the roots.
    // Requests change these nodes in place, so a later listing shows earlier choices.
    std::map<int64_t, std::vector<json>> children;
    std::vector<json> requests;
    // Matched by command name. Tests fill it after opening to make one later step fail.
    std::vector<std::string> down;
    std::vector<std::string> synced_paths;  // check_overlapping_path refuses these and below
    // The reply is positional: the AUTO_SYNC_PARTIAL box, the DOWNLOAD_NEW_ROOT_CHILDREN box and
    // the base folder. It is the same for whichever tree is asked for, until a test replaces it.
    json tree_reply = json::array({true, false, "/home/ann/Drive"});

    std::optional<json> request(const json& r) override {
        // Recorded before `down` is consulted, so a command that gets no answer still appears in
        // take().
        requests.push_back(r);
        const std::string command = r["command"];
        for (const auto& d : down)
            if (d == command) return std::nullopt;
        if (command == "get_tree") {
            // Opening a tree drops the choices pending in the one open before.
            for (auto& [parent, nodes] : children)
                for (auto& n : nodes) n["sync_option"] = n["curr_sync_option"];
            // Otherwise a check box changed in the previous tree would make the newly opened one
            // report pending changes.
            settings_changed = false;
            return tree_reply;
        }
        if (command == "get_nodes") {
            auto it = children.find(r["parent_id"].get<int64_t>());
            // A folder without an entry is answered with an empty list, which counts as a
            // successful listing; a failed one has to be arranged through `down`.
            return it == children.end() ? json::array() : json(it->second);
        }
        if (command == "set_sync_option") {
            // Searches under every parent, because the request carries only the node's id.
            // Children of a changed folder keep their own option.
            for (auto& [parent, nodes] : children)
                for (auto& n : nodes)
                    if (n["id"] == r["node_id"]) n["sync_option"] = r["sync_option"];
            return status();
        }
        if (command == "set_auto_sync_partial" || command == "set_download_new_root_children") {
            // The value itself is not kept: either command marks the settings as changed, even if
            // it repeats the current value. The browser therefore has to remember the state of its
            // check boxes.
            settings_changed = true;
            return status();
        }
        if (command == "get_selsync_status") return status();
        // Saving and resetting are the same walk with the copy reversed. Both cover every listed
        // folder, not just the one on screen, and both leave status() at NO_CHANGES.
        if (command == "save_sync_options" || command == "reset_sync_options") {
            for (auto& [parent, nodes] : children)
                for (auto& n : nodes)
                    if (command == "save_sync_options")
                        n["curr_sync_option"] = n["sync_option"];
                    else
                        n["sync_option"] = n["curr_sync_option"];
            settings_changed = false;
            return json(true);
        }
        if (command == "check_overlapping_path") {
            const std::string path = r["path"];
            // The added slash keeps siblings apart: with /x/synced taken, /x/synced/in is refused
            // but /x/synced2 is free.
            for (const auto& p : synced_paths)
                if (path == p || path.rfind(p + "/", 0) == 0) return json(false);
            return json(true);
        }
        // Accepted without changing any node or tree_reply, so a new base folder in a title must
        // come from the browser's own state.
        if (command == "sync_to_location" || command == "set_base_path") return json(true);
        return std::nullopt;
    }

    // A changed node outranks changed settings, and the reply is the same whichever way the node's
    // choice went.
    json status() const {
        for (const auto& [parent, nodes] : children)
            for (const auto& n : nodes)
                if (n["sync_option"] != n["curr_sync_option"]) return "WILL_UNSYNC";
        return settings_changed ? "WILL_CHANGE_SETTINGS_ONLY" : "NO_CHANGES";
    }

    // "command" or "command arg=value ..." of each request since the last call.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        for (const auto& r : requests) {
            std::string line = r["command"];
            // Strings are added bare, while other values go through dump(), giving true or -1. The
            // expected texts rely on the order in which items() yields the arguments, for example
            // node_id before location.
            for (const auto& [key, value] : r.items())
                if (key != "command")
                    line += " " + key + "=" +
                            (value.is_string() ? value.get<std::string>() : value.dump());
            out.push_back(line);
        }
        // Emptying the record lets tests call take() just to discard the traffic of their
        // preparations.
        requests.clear();
        return out;
    }

  private:
    bool settings_changed = false;
};

// Answers in order; what the browser showed is kept as "kind title: text".
class ScriptedDialogs : public SelSyncDialogs {
  public:
    std::vector<std::string> shown;
    // Each question uses up one answer, so a test has to queue as many as it expects questions.
    std::deque<bool> confirms;
    // A nullopt entry stands for a file selector closed without a choice.
    std::deque<std::optional<std::string>> paths;

    void message(const std::string& title, const std::string& text) override {
        shown.push_back("message " + title + ": " + text);
    }
    bool confirm(const std::string& title, const std::string& text) override {
        shown.push_back("confirm " + title + ": " + text);
        if (confirms.empty()) {
            // ADD_FAILURE marks the test as failed but carries on, which a function returning a
            // value needs, since the fatal assertions work only in void functions. Answering false
            // also ends a loop that would keep asking.
            ADD_FAILURE() << "unexpected question: " << text;
            return false;
        }
        bool answer = confirms.front();
        confirms.pop_front();
        return answer;
    }
    // The second argument is left out of the record, so no test here checks it.
    std::optional<std::string> choose_path(const std::string& title, const std::string&) override {
        shown.push_back("choose " + title);
        if (paths.empty()) {
            ADD_FAILURE() << "unexpected file selector";
            return std::nullopt;
        }
        auto answer = paths.front();
        paths.pop_front();
        return answer;
    }
    void notice(const std::string& text) override { shown.push_back("notice " + text); }

    // The exchange leaves `shown` empty, so the next call reports only what came after this one.
    std::vector<std::string> take() { return std::exchange(shown, {}); }
};

// Joins mark and text with a space, as in "[/] Docs >", so one comparison covers order, check
// state and description.
std::vector<std::string> texts(const std::vector<ListLine>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.mark + " " + l.text);
    return out;
}

// Only the labels are compared; which action belongs to an entry is not covered by these lists.
std::vector<std::string> labels(const std::vector<MenuEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.label);
    return out;
}

// The manager exists before SetUp runs but has opened no tree yet, so a test can still alter the
// daemon's nodes and have open() pick them up.
class Browser : public ::testing::Test {
  protected:
    void SetUp() override {
        // Neither ids nor titles are in display order here, so a list that was not sorted would be
        // noticed. The four nodes also carry four different options.
        daemon.children[MAIN_TREE] = {
            node(3, "REGULAR", "b.txt", "SYNC"),
            node(1, "FOLDER", "Photos", "UNSYNC"),
            node(2, "FOLDER", "Docs", "PARTIAL"),
            node(4, "REGULAR", "a.txt", "UPLOAD"),
        };
        daemon.children[2] = {node(20, "REGULAR", "x.txt", "SYNC"),
                              node(21, "FOLDER", "Sub", "UNSYNC")};
        // The key 21 is the id of Sub, which makes this a third level below the root and Docs.
        daemon.children[21] = {node(210, "REGULAR", "deep.txt", "UNSYNC")};
    }
    // Drops the requests and notices of the opening, so that tests see only the effects of their
    // own steps.
    void open() {
        manager.open();
        daemon.take();
        dialogs.take();
    }
    // Puts the cursor on the line whose text starts with `title`.
    void go_to(const std::string& title) {
        // The match is on a prefix because folder lines end in " >" and some files carry a
        // description. The first match wins.
        auto lines = manager.lines();
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].text.rfind(title, 0) == 0) return manager.set_cursor(static_cast<int>(i));
        // FAIL leaves only this helper, so the calling test goes on with the cursor where it was.
        FAIL() << "no line " << title;
    }
    void make_temp() {
        char tmpl[] = "/tmp/orvane-selsync-XXXXXX";
        temp = ::mkdtemp(tmpl);
    }
    void TearDown() override {
        // `temp` stays empty in tests that never call make_temp, and then there is nothing to
        // remove.
        if (!temp.empty()) stdfs::remove_all(temp);
    }

    // The order of these members matters: the manager's initialiser uses account, daemon and
    // dialogs, so they must be declared before it.
    FakeDaemon daemon;
    ScriptedDialogs dialogs;
    Account account{"acc-1", "gd", "ann@example.com"};
    SelSyncManager manager{account, daemon, dialogs};
    stdfs::path temp;
};

TEST_F(Browser, OpensTheMainTreeWithSortedMarkedLinesAndItsTitles) {
    // Before a tree is opened there is no status to report, so the title is a general instruction.
    EXPECT_EQ(manager.form_title(),
              "Select the files & folders that you want to sync to this computer");
    // Index 0 is b.txt, as SetUp lists it first. Its own sync path is expected in brackets behind
    // the name.
    daemon.children[MAIN_TREE][0]["sync_path"] = "/elsewhere/b";
    daemon.children[MAIN_TREE].push_back(node(5, "REGULAR", "Plan", "UNSYNC"));
    daemon.children[MAIN_TREE].back()["mime_type"] = "application/vnd.google-apps.document";
    daemon.children[MAIN_TREE].push_back(node(6, "REGULAR", "Odd", "UNSYNC"));
    daemon.children[MAIN_TREE].back()["mime_type"] = "application/vnd.google-apps.unknown-kind";
    daemon.children[MAIN_TREE].push_back(node(7, "FOLDER", "Café 日本", "SYNC"));
    manager.open();
    EXPECT_EQ(dialogs.take(), std::vector<std::string>{"notice Loading"});
    // The root is listed with the tree's own constant as parent id, here -1.
    EXPECT_EQ(daemon.take(),
              (std::vector<std::string>{"get_tree account_id=acc-1 tree_id=MAIN",
                                        "get_nodes parent_id=-1 wait_for_children=true"}));
    EXPECT_EQ(manager.form_title(), "Google Drive - ann@example.com (no changes)");
    EXPECT_EQ(manager.list_title(), "My Drive (/home/ann/Drive)");
    EXPECT_TRUE(manager.check_box(CheckBox::AUTO_SYNC_PARTIAL));
    EXPECT_FALSE(manager.check_box(CheckBox::DOWNLOAD_NEW_ROOT_CHILDREN));
    // Folders come before files, and within each group upper case sorts before lower case, so Odd
    // and Plan precede a.txt. A Google type that is not recognised falls back to the general link
    // text.
    EXPECT_EQ(texts(manager.lines()), (std::vector<std::string>{
                                          "[X] Café 日本 >",
                                          "[/] Docs >",
                                          "[ ] Photos >",
                                          "[ ] Odd (Google Drive link)",
                                          "[ ] Plan (Google Document)",
                                          "[ ] a.txt",
                                          "[X] b.txt (/elsewhere/b)",
                                      }));
    EXPECT_EQ(manager.cursor(), 0);
}

TEST_F(Browser, NativeDocumentsAreDescribedOnlyForGoogleDrive) {
    Account dropbox{"acc-2", "dx", "cy@example.com"};
    // A second manager on the same fakes; the fixture's own one is never opened in this test, so
    // the requests and notices do not mix.
    SelSyncManager other{dropbox, daemon, dialogs};
    daemon.children[MAIN_TREE] = {node(5, "REGULAR", "Plan", "SYNC")};
    daemon.children[MAIN_TREE][0]["mime_type"] = "application/vnd.google-apps.document";
    other.open();
    EXPECT_EQ(texts(other.lines()), std::vector<std::string>{"[X] Plan"});
    EXPECT_EQ(other.form_title(), "Dropbox - cy@example.com (no changes)");
    EXPECT_EQ(other.list_title(), "My files (/home/ann/Drive)");
}

TEST_F(Browser, TogglingFollowsTheMarkAndListsTheFolderAgain) {
    // Option on the line → option sent.
    const std::vector<std::pair<std::string, std::string>> cases = {{"PARTIAL", "SYNC"},
                                                                    {"SYNC", "UNSYNC"},
                                                                    {"UNSYNC", "SYNC"},
                                                                    {"UPLOAD", "SYNC"},
                                                                    {"UNDOWNLOAD", "SYNC"}};
    // Each pass gets its own daemon, so a choice left pending by one case cannot colour the title
    // in the next.
    for (const auto& [from, sent] : cases) {
        FakeDaemon one;
        // Before comes first, which puts Photos at index 1. With the folder at index 0, a cursor
        // that jumped back to the top would go unnoticed.
        one.children[MAIN_TREE] = {node(7, "FOLDER", "Before", "SYNC"),
                                   node(1, "FOLDER", "Photos", from)};
        SelSyncManager browser{account, one, dialogs};
        browser.open();
        browser.handle(ListKey::DOWN);
        one.take();
        browser.handle(ListKey::TOGGLE);
        EXPECT_EQ(one.take(),
                  (std::vector<std::string>{"set_sync_option node_id=1 sync_option=" + sent,
                                            "get_nodes parent_id=-1 wait_for_children=true"}))
            << from;
        // The mark is taken from the new listing, so it also shows that the daemon stored the
        // choice. PARTIAL becomes SYNC and shows [X], while SYNC becomes UNSYNC and shows [ ].
        EXPECT_EQ(browser.lines()[1].mark, sent == "SYNC" ? "[X]" : "[ ]")
            << "listed again: " << from;
        EXPECT_EQ(browser.cursor(), 1) << "the cursor stays on the toggled line";
        EXPECT_EQ(browser.form_title(), "Google Drive - ann@example.com (*UNSAVED CHANGES*)")
            << from;
    }
    // One notice per browser opened: listing the folder again after a toggle shows no further one.
    EXPECT_EQ(dialogs.take(), std::vector<std::string>(cases.size(), "notice Loading"));
}

TEST_F(Browser, EnteringAndLeavingFoldersKeepsTheTrail) {
    open();
    go_to("a.txt");
    manager.handle(ListKey::ENTER);
    EXPECT_TRUE(daemon.take().empty()) << "a file is not entered";

    go_to("Docs");
    manager.handle(ListKey::ENTER);
    // The base folder is part of the title only at a tree root; below it the trail of folder names
    // takes its place.
    EXPECT_EQ(manager.list_title(), "My Drive > Docs");
    EXPECT_EQ(texts(manager.lines()), (std::vector<std::string>{"[ ] Sub >", "[X] x.txt"}));
    manager.handle(ListKey::ENTER);
    EXPECT_EQ(manager.list_title(), "My Drive > Docs > Sub");
    EXPECT_EQ(manager.cursor(), 0);
    // At a root the move entry is the last one in the menu, so looking at the final entry is
    // enough.
    EXPECT_TRUE(manager.menu().back().action != MenuAction::MOVE_BASE) << "only at a tree root";

    manager.handle(ListKey::BACK);
    EXPECT_EQ(manager.list_title(), "My Drive > Docs");
    // Moves on to x.txt before leaving, to show that the cursor in the parent follows the folder
    // left and not the line number used inside it.
    manager.handle(ListKey::DOWN);
    manager.handle(ListKey::BACK);
    EXPECT_EQ(manager.list_title(), "My Drive (/home/ann/Drive)");
    EXPECT_EQ(manager.lines()[static_cast<size_t>(manager.cursor())].text, "Docs >")
        << "back on the folder left";
    daemon.take();

    manager.handle(ListKey::BACK);
    EXPECT_EQ(manager.list_title(), "My Drive (/home/ann/Drive)");
    EXPECT_TRUE(daemon.take().empty()) << "Backspace at a tree root does nothing";
}

TEST_F(Browser, CursorStaysWithinTheListWhenPaging) {
    // With the four nodes from SetUp the list has 104 lines, so the last index is 103. The titles
    // are padded to three digits so that sorting keeps them in numeric order.
    for (int i = 0; i < 100; ++i)
        daemon.children[MAIN_TREE].push_back(
            node(100 + i, "REGULAR", fmt::format("f{:03}", i), "SYNC"));
    open();
    // The second argument is the number of lines to move by for a page key.
    manager.handle(ListKey::PAGE_DOWN, 30);
    EXPECT_EQ(manager.cursor(), 30);
    manager.handle(ListKey::END);
    EXPECT_EQ(manager.lines()[static_cast<size_t>(manager.cursor())].text, "f099");
    manager.handle(ListKey::PAGE_DOWN, 30);
    manager.handle(ListKey::DOWN);
    EXPECT_EQ(manager.cursor(), 103);
    manager.handle(ListKey::PAGE_UP, 200);
    manager.handle(ListKey::UP);
    EXPECT_EQ(manager.cursor(), 0);
}

TEST_F(Browser, AFailedListingShowsTheErrorAndAnEmptyList) {
    open();
    // Set only after open(), so the main list has loaded and just the listing of Docs fails.
    daemon.down = {"get_nodes"};
    go_to("Docs");
    manager.handle(ListKey::ENTER);
    EXPECT_EQ(dialogs.take(),
              std::vector<std::string>{"message Orvane Error: Sorry, an error occurred while "
                                       "listing files. Please try again."});
    EXPECT_TRUE(manager.lines().empty());
    // With no line under the cursor, toggling and entering do nothing at all, and the request for
    // a location gets the same note as an unsuitable line.
    manager.handle(ListKey::TOGGLE);
    manager.handle(ListKey::ENTER);
    manager.handle(ListKey::SYNC_TO_LOCATION);
    EXPECT_EQ(dialogs.take(),
              std::vector<std::string>{
                  "message Note: Only unsynced folders can be synced to a custom location."});
}

TEST_F(Browser, MenuEntriesFollowTheState) {
    open();
    EXPECT_EQ(labels(manager.menu()),
              (std::vector<std::string>{"Hide files", "Check all", "Uncheck all",
                                        "Switch to \"Shared with me\"",
                                        "Switch to \"Shared drives\"", "Move base folder"}));
    go_to("b.txt");
    // The pending change brings in the save and undo entries, and it survives entering Docs, where
    // the entry for moving the base folder disappears.
    manager.handle(ListKey::TOGGLE);
    go_to("Docs");
    manager.handle(ListKey::ENTER);
    manager.run({"Hide files", MenuAction::HIDE_FILES});
    EXPECT_EQ(labels(manager.menu()),
              (std::vector<std::string>{"Show files", "Check all", "Uncheck all", "Save changes",
                                        "Undo changes", "Switch to \"Shared with me\"",
                                        "Switch to \"Shared drives\""}));

    // Other providers' labels; no base folder to move on Dropbox's shared root.
    manager.run({"Undo changes", MenuAction::UNDO});
    for (const auto& [cloud, tree, expected] :
         std::vector<std::tuple<std::string, int64_t, std::vector<std::string>>>{
             {"od",
              MAIN_TREE,
              {"Switch to \"Shared\"", "Switch to \"SharePoint\"", "Move base folder"}},
             {"dx", SHARED_TREE, {"Switch to \"My files\"", "Switch to \"Team\""}},
             {"dx",
              TEAM_TREE,
              {"Switch to \"My files\"", "Switch to \"Sharing\"", "Move base folder"}}}) {
        // Each provider gets its own manager on the shared daemon. Opening it drops pending
        // choices, so no save or undo entries appear.
        SelSyncManager other{{"acc-3", cloud, "x@example.com"}, daemon, dialogs};
        other.open();
        daemon.take();
        // The main tree is open already, so only the other trees need a switch.
        if (tree != MAIN_TREE) other.switch_tree(tree);
        auto all = labels(other.menu());
        // The first three entries, for files and for checking all, do not depend on the provider
        // and are skipped.
        EXPECT_EQ(std::vector<std::string>(all.begin() + 3, all.end()), expected)
            << cloud << " " << tree;
    }
}

TEST_F(Browser, HidingFilesAndCheckingAll) {
    open();
    go_to("Photos");
    manager.run({"Hide files", MenuAction::HIDE_FILES});
    // Photos moves from neither end of the list but stays at index 1, since hiding removes only
    // the files behind the folders.
    EXPECT_EQ(texts(manager.lines()), (std::vector<std::string>{"[/] Docs >", "[ ] Photos >"}));
    EXPECT_EQ(manager.cursor(), 1) << "the cursor stays on Photos";
    daemon.take();
    // Every node of the folder, hidden files included, one call each.
    manager.run({"Uncheck all", MenuAction::UNCHECK_ALL});
    // The ids 2, 1, 4, 3 follow the display order Docs, Photos, a.txt, b.txt. The folder is listed
    // once after the last call, not after each one.
    EXPECT_EQ(daemon.take(), (std::vector<std::string>{
                                 "set_sync_option node_id=2 sync_option=UNSYNC",
                                 "set_sync_option node_id=1 sync_option=UNSYNC",
                                 "set_sync_option node_id=4 sync_option=UNSYNC",
                                 "set_sync_option node_id=3 sync_option=UNSYNC",
                                 "get_nodes parent_id=-1 wait_for_children=true",
                             }));
    manager.run({"Show files", MenuAction::SHOW_FILES});
    EXPECT_EQ(texts(manager.lines()),
              (std::vector<std::string>{"[ ] Docs >", "[ ] Photos >", "[ ] a.txt", "[ ] b.txt"}));
    manager.run({"Check all", MenuAction::CHECK_ALL});
    for (const auto& line : manager.lines()) EXPECT_EQ(line.mark, "[X]") << line.text;
}

TEST_F(Browser, SwitchingTreesWithPendingChangesAsksFirst) {
    open();
    go_to("b.txt");
    manager.handle(ListKey::TOGGLE);
    daemon.take();

    dialogs.confirms = {false};
    manager.switch_tree(SHARED_TREE);
    EXPECT_EQ(dialogs.take(),
              std::vector<std::string>{"confirm Warning: Switching will discard current changes."});
    // The status is asked for before the question, because only pending changes make the question
    // necessary.
    EXPECT_EQ(daemon.take(), std::vector<std::string>{"get_selsync_status"})
        << "cancelled: no tree opened";
    EXPECT_EQ(manager.tree_id(), MAIN_TREE);
    EXPECT_EQ(manager.form_title(), "Google Drive - ann@example.com (*UNSAVED CHANGES*)");
    EXPECT_EQ(manager.lines()[3].mark, "[ ]");

    // Both flags are reversed and the path differs from the first reply, so values left over from
    // the main tree would be noticed.
    daemon.tree_reply = json::array({false, true, "/home/ann/Shared"});
    dialogs.confirms = {true};
    manager.switch_tree(SHARED_TREE);
    EXPECT_EQ(daemon.take(), (std::vector<std::string>{
                                 "get_selsync_status", "get_tree account_id=acc-1 tree_id=SHARED",
                                 "get_nodes parent_id=-2 wait_for_children=true"}));
    EXPECT_EQ(manager.list_title(), "Shared with me (/home/ann/Shared)");
    // The title is back to no changes because opening a tree discards what was pending, just as
    // the warning said.
    EXPECT_EQ(manager.form_title(), "Google Drive - ann@example.com (no changes)");
    EXPECT_FALSE(manager.check_box(CheckBox::AUTO_SYNC_PARTIAL));
    EXPECT_TRUE(manager.check_box(CheckBox::DOWNLOAD_NEW_ROOT_CHILDREN));

    // Without pending changes nothing is asked.
    dialogs.take();
    manager.switch_tree(TEAM_TREE);
    // An empty record also means that switching trees shows no loading notice.
    EXPECT_TRUE(dialogs.take().empty());
    // The path is still the one from the replaced reply, since the fake answers alike for every
    // tree.
    EXPECT_EQ(manager.list_title(), "Shared drives (/home/ann/Shared)");
}

TEST_F(Browser, DropboxSharedRootOnlyShowsTheNote) {
    SelSyncManager dx{{"acc-4", "dx", "cy@example.com"}, daemon, dialogs};
    // The shared root gets a folder, so that Enter has a line it could otherwise act on.
    daemon.children[SHARED_TREE] = {node(30, "FOLDER", "From Bob", "UNSYNC")};
    dx.open();
    dx.switch_tree(SHARED_TREE);
    daemon.take();
    dialogs.take();
    dx.handle(ListKey::ENTER);
    dx.run({"Save changes", MenuAction::SAVE});
    const std::string note =
        "message Note: Unable to sync/browse Dropbox shared files. Please add the shared files to "
        "your Dropbox "
        "directory to sync/browse.";
    EXPECT_EQ(dialogs.take(), (std::vector<std::string>{note, note}));
    // Both actions stop at the note, before any request is sent.
    EXPECT_TRUE(daemon.take().empty());
    EXPECT_EQ(dx.list_title(), "Sharing (/home/ann/Drive)");
}

TEST_F(Browser, SavingUndoingAndTheCheckBoxes) {
    open();
    // The box starts as true from the opening reply, so false is a real change.
    manager.set_check_box(CheckBox::AUTO_SYNC_PARTIAL, false);
    EXPECT_EQ(daemon.take(), std::vector<std::string>{"set_auto_sync_partial value=false"});
    EXPECT_FALSE(manager.check_box(CheckBox::AUTO_SYNC_PARTIAL));
    EXPECT_EQ(manager.form_title(), "Google Drive - ann@example.com (*UNSAVED CHANGES*)");
    manager.run({"Undo changes", MenuAction::UNDO});
    EXPECT_EQ(daemon.take(),
              (std::vector<std::string>{"reset_sync_options",
                                        "get_nodes parent_id=-1 wait_for_children=true"}));
    // The reply to the reset carries no setting values, so the browser has to restore the box from
    // what it kept at opening.
    EXPECT_TRUE(manager.check_box(CheckBox::AUTO_SYNC_PARTIAL))
        << "back to the value read on opening";
    EXPECT_FALSE(manager.pending());

    // A check box the daemon did not take keeps its value.
    daemon.down = {"set_download_new_root_children"};
    // The box starts as false. If it were changed before the daemon answered, it would now wrongly
    // read true.
    manager.set_check_box(CheckBox::DOWNLOAD_NEW_ROOT_CHILDREN, true);
    EXPECT_FALSE(manager.check_box(CheckBox::DOWNLOAD_NEW_ROOT_CHILDREN));
    // The later steps need a daemon that answers everything again.
    daemon.down.clear();

    go_to("Photos");
    manager.handle(ListKey::TOGGLE);
    daemon.take();
    manager.run({"Save changes", MenuAction::SAVE});
    EXPECT_EQ(daemon.take(),
              (std::vector<std::string>{"save_sync_options",
                                        "get_nodes parent_id=-1 wait_for_children=true"}));
    // Saving makes the toggled option the stored one, so the status turns to no changes without a
    // new tree being opened.
    EXPECT_EQ(manager.form_title(), "Google Drive - ann@example.com (no changes)");
    EXPECT_TRUE(manager.save_and_leave());
    daemon.down = {"save_sync_options"};
    // Nothing is pending at this point, yet the result is false, so it follows the daemon's answer
    // and not the state of the choices.
    EXPECT_FALSE(manager.save_and_leave());
}

TEST_F(Browser, SyncToCustomLocationOnlyForUnsyncedFolders) {
    // Refused: a file, a folder synced now (though unchecked since), a partly synced folder.
    daemon.children[MAIN_TREE].push_back(node(9, "FOLDER", "Was synced", "UNSYNC", "SYNC"));
    open();
    // Was synced shows that the stored option decides and not the visible mark: it reads UNSYNC on
    // the line but SYNC in curr_sync_option.
    for (const char* title : {"a.txt", "Was synced", "Docs"}) {
        go_to(title);
        manager.handle(ListKey::SYNC_TO_LOCATION);
        EXPECT_EQ(dialogs.take(),
                  std::vector<std::string>{
                      "message Note: Only unsynced folders can be synced to a custom location."})
            << title;
    }
    // Unsuitable lines are turned down from what the browser already holds, without a request or a
    // file selector.
    EXPECT_TRUE(daemon.take().empty());
}

TEST_F(Browser, ChoosingALocationAsksAgainUntilItIsFree) {
    make_temp();
    std::ofstream(temp / "a-file") << "x";
    // The existing folders give the link a real target, and the last component of the second path,
    // "in", is deliberately missing.
    stdfs::create_directories(temp / "other" / "synced");
    stdfs::create_symlink(temp / "other", temp / "link");
    daemon.synced_paths = {(temp / "other" / "synced").string()};
    open();
    go_to("b.txt");
    manager.handle(ListKey::TOGGLE);  // pending: the question says so
    go_to("Photos");
    daemon.take();

    // A file; a path through a link into a synced folder (resolved before it is checked, with
    // the trailing separator dropped); then a free, new folder.
    dialogs.paths = {(temp / "a-file").string(), (temp / "link" / "synced" / "in").string() + "/",
                     (temp / "new" / "place").string()};
    // The first two answers agree to choose again, and the third accepts the final question.
    dialogs.confirms = {true, true, true};
    manager.handle(ListKey::SYNC_TO_LOCATION);
    // Expected in resolved form, through other and not link. As the temporary path is used as it
    // stands, /tmp itself must not be a link.
    const std::string synced_in = (temp / "other" / "synced" / "in").string();
    const std::string place = (temp / "new" / "place").string();
    EXPECT_EQ(dialogs.take(), (std::vector<std::string>{
                                  "choose Sync folder to custom location",
                                  "confirm Sync folder to custom location: Please choose a "
                                  "directory (or type path to create a new one).",
                                  "choose Sync folder to custom location",
                                  "confirm Sync folder to custom location: " + synced_in +
                                      " is already being synced. Please select another location.",
                                  "choose Sync folder to custom location",
                                  "confirm Confirm: Sync Photos under " + place +
                                      "? (This will also save other pending changes.)",
                              }));
    // The plain file never reaches the daemon, as it is turned down first. The status is read
    // before the last question, which mentions pending changes, and again after the sync for the
    // title.
    EXPECT_EQ(daemon.take(), (std::vector<std::string>{
                                 "check_overlapping_path path=" + synced_in,
                                 "check_overlapping_path path=" + place,
                                 "get_selsync_status",
                                 "sync_to_location node_id=1 location=" + place,
                                 "get_selsync_status",
                                 "get_nodes parent_id=-1 wait_for_children=true",
                             }));
    // The fake creates no directories, so this one was made on the browser's side.
    EXPECT_TRUE(stdfs::is_directory(place));

    // Giving up at any step sends nothing further.
    for (const auto& [paths, confirms] :
         std::vector<std::pair<std::deque<std::optional<std::string>>, std::deque<bool>>>{
             {{std::nullopt}, {}},
             {{(temp / "a-file").string()}, {false}},
             {{(temp / "other" / "synced").string()}, {false}},
             {{(temp / "free").string()}, {false}}}) {
        // The cases stop at the selector, after the file, after the overlap and at the final
        // question. The fake left Photos unsynced, so the cursor is still on a line that
        // qualifies.
        dialogs.paths = paths;
        dialogs.confirms = confirms;
        manager.handle(ListKey::SYNC_TO_LOCATION);
        // Checks of the path and the status may be sent before giving up; only the request to sync
        // must be absent.
        for (const auto& r : daemon.take()) EXPECT_TRUE(r.rfind("sync_to_location", 0) != 0) << r;
        // Empty queues prove that each case reached the step it is meant to stop at.
        EXPECT_TRUE(dialogs.paths.empty() && dialogs.confirms.empty());
    }
    EXPECT_FALSE(stdfs::exists(temp / "free"));
}

TEST_F(Browser, ALocationTheDaemonRefusesChangesNothing) {
    make_temp();
    open();
    go_to("Photos");
    daemon.down = {"sync_to_location"};
    // Two levels are missing, so removing only the innermost folder after the refusal would not be
    // enough.
    dialogs.paths = {(temp / "made" / "here").string()};
    dialogs.confirms = {true};
    manager.handle(ListKey::SYNC_TO_LOCATION);
    auto shown = dialogs.take();
    // The selector, the question and the error, which makes index 2 the error message.
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[2], "message Orvane Error: Sorry, Photos could not be synced to " +
                            (temp / "made" / "here").string() + ". Please try again.");
    auto sent = daemon.take();
    // Being the last request, it shows that the folder is not listed again after a refusal.
    EXPECT_EQ(sent.back(),
              "sync_to_location node_id=1 location=" + (temp / "made" / "here").string());
    EXPECT_FALSE(stdfs::exists(temp / "made")) << "the folders made for it are gone again";
}

TEST_F(Browser, MovingTheBaseFolder) {
    make_temp();
    open();
    const std::string target = (temp / "New Drive").string();
    dialogs.paths = {target};
    dialogs.confirms = {true};
    manager.run({"Move base folder", MenuAction::MOVE_BASE});
    // With nothing pending the question has no remark about other changes.
    EXPECT_EQ(dialogs.take(),
              (std::vector<std::string>{"choose Move base folder",
                                        "confirm Confirm: Move My Drive to " + target + "?"}));
    // The base folder is set before the save, so a refusal can still stop the sequence. The
    // listing comes last, once the change is stored.
    EXPECT_EQ(daemon.take(), (std::vector<std::string>{
                                 "check_overlapping_path path=" + target, "get_selsync_status",
                                 "set_base_path new_location=" + target, "save_sync_options",
                                 "get_nodes parent_id=-1 wait_for_children=true"}));
    // No tree is opened again and the fake still holds the old path, so the title shows what the
    // browser remembered after the move.
    EXPECT_EQ(manager.list_title(), "My Drive (" + target + ")");

    // Refused by the daemon: an error, no save, the old base folder kept.
    daemon.down = {"set_base_path"};
    dialogs.paths = {(temp / "Refused").string()};
    dialogs.confirms = {true};
    manager.run({"Move base folder", MenuAction::MOVE_BASE});
    EXPECT_EQ(dialogs.take().back(),
              "message Orvane Error: Sorry, My Drive could not be moved to " +
                  (temp / "Refused").string() + ". Please try again.");
    // The last request is the refused one, so neither a save nor a listing followed it.
    EXPECT_EQ(daemon.take().back(), "set_base_path new_location=" + (temp / "Refused").string());
    EXPECT_EQ(manager.list_title(), "My Drive (" + target + ")");
    // A folder that was prepared for the move must not stay behind after the refusal.
    EXPECT_FALSE(stdfs::exists(temp / "Refused"));
}

}  // namespace
}  // namespace orvane::selsync
