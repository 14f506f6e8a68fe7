#pragma once
// The terminal browser's logic: which tree and folder are open, the trail of folders, the lines
// of the file list with their marks, the menu, and every step that talks to the daemon. It draws
// nothing: the screen (browser.cpp) shows what it holds and hands it the user's keys, and the
// questions it must ask go through `SelSyncDialogs`.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "launcher/selsync/selsync_ipc.h"

namespace orvane::selsync {

struct Account {
    std::string id;
    std::string cloud;  // "gd", "od" or "dx"
    std::string email;
};

inline constexpr int64_t MAIN_TREE = -1;
inline constexpr int64_t SHARED_TREE = -2;
inline constexpr int64_t TEAM_TREE = -3;
inline constexpr int64_t TREE_IDS[] = {MAIN_TREE, SHARED_TREE, TEAM_TREE};

inline constexpr const char* INITIAL_TITLE =
    "Select the files & folders that you want to sync to this computer";
inline constexpr const char* ERROR_TITLE = "Orvane Error";
inline constexpr const char* LIST_ERROR =
    "Sorry, an error occurred while listing files. Please try again.";
inline constexpr const char* SWITCH_WARNING = "Switching will discard current changes.";
inline constexpr const char* NOTE_TITLE = "Note";
inline constexpr const char* DX_SHARED_NOTE =
    "Unable to sync/browse Dropbox shared files. Please add the shared files to your Dropbox "
    "directory to sync/browse.";
inline constexpr const char* ONLY_UNSYNCED =
    "Only unsynced folders can be synced to a custom location.";
inline constexpr const char* CHOOSE_DIRECTORY =
    "Please choose a directory (or type path to create a new one).";
inline constexpr const char* ALREADY_SYNCED =
    " is already being synced. Please select another location.";
inline constexpr const char* SAVES_PENDING = " (This will also save other pending changes.)";
inline constexpr const char* AUTO_SYNC_PARTIAL_LABEL =
    "Sync new children of partially-synced folders automatically";
inline constexpr const char* DOWNLOAD_NEW_ROOT_CHILDREN_LABEL =
    "Sync new top-level cloud items automatically";

// The provider's name ("Google Drive") and the label of one of its trees ("My Drive").
std::string provider_name(const std::string& cloud);
std::string tree_label(const std::string& cloud, int64_t tree_id);

// What the logic asks of the user; the screen answers with dialogs, tests with a script.
class SelSyncDialogs {
  public:
    virtual ~SelSyncDialogs() = default;
    virtual void message(const std::string& title, const std::string& text) = 0;
    // OK (true) or Cancel (false).
    virtual bool confirm(const std::string& title, const std::string& text) = 0;
    // A path picked or typed in a file selector that starts at `start`; nothing when cancelled.
    virtual std::optional<std::string> choose_path(const std::string& title,
                                                   const std::string& start) = 0;
    // A notice that stays until the screen is drawn next.
    virtual void notice(const std::string& text) = 0;
};

struct ListLine {
    std::string mark;  // "[X]", "[/]" or "[ ]"
    std::string text;
    bool folder = false;
};

enum class MenuAction {
    SHOW_FILES,
    HIDE_FILES,
    CHECK_ALL,
    UNCHECK_ALL,
    SAVE,
    UNDO,
    SWITCH_TREE,
    MOVE_BASE
};

struct MenuEntry {
    std::string label;
    MenuAction action;
    int64_t tree_id = 0;  // for SWITCH_TREE
    bool operator==(const MenuEntry&) const = default;
};

enum class ListKey {
    NONE,
    TOGGLE,
    ENTER,
    BACK,
    UP,
    DOWN,
    PAGE_UP,
    PAGE_DOWN,
    HOME,
    END,
    SYNC_TO_LOCATION
};

enum class CheckBox { AUTO_SYNC_PARTIAL, DOWNLOAD_NEW_ROOT_CHILDREN };

class SelSyncManager {
  public:
    SelSyncManager(Account account, SelSyncIpc& ipc, SelSyncDialogs& dialogs);

    // Shows the loading notice and opens the main tree.
    void open();

    std::string form_title() const;
    std::string list_title() const;
    std::vector<ListLine> lines() const;
    int cursor() const { return cursor_; }
    bool check_box(CheckBox box) const;
    std::vector<MenuEntry> menu() const;
    const Account& account() const { return account_; }
    int64_t tree_id() const { return tree_; }
    int64_t folder_id() const { return folder_; }
    bool pending() const { return status_ != "NO_CHANGES"; }

    // A key of the file list; `page` is how many lines the list shows.
    void handle(ListKey key, int page = 1);
    void set_cursor(int line);
    void set_check_box(CheckBox box, bool value);
    void run(const MenuEntry& entry);
    // The OK button: saves the pending choices. Whether the daemon took them.
    bool save_and_leave();

    void switch_tree(int64_t tree_id);

  private:
    struct Node {
        int64_t id = 0;
        std::string type;
        std::string title;
        std::string sync_option;
        std::string curr_sync_option;
        std::optional<std::string> sync_path;
        std::string mime_type;
    };

    std::optional<json> call(json request);
    // Keeps the status the daemon returned, when it returned one.
    void take_status(const std::optional<json>& reply);
    void refresh_status();
    void list_folder();
    std::vector<const Node*> visible() const;
    const Node* current() const;
    bool on_dx_shared_root() const;
    std::string line_text(const Node& node) const;

    void toggle();
    void enter();
    void back();
    void set_all(const char* option);
    void save();
    void undo();
    void sync_to_location();
    void move_base_folder();
    // The location loop shared by the two commands above; nothing when the user gives up.
    std::optional<std::string> choose_location(const std::string& title);
    std::string with_pending_note(std::string question) const;

    Account account_;
    SelSyncIpc& ipc_;
    SelSyncDialogs& dialogs_;

    bool opened_ = false;
    int64_t tree_ = MAIN_TREE;
    int64_t folder_ = MAIN_TREE;
    std::vector<std::pair<int64_t, std::string>> trail_;
    bool show_files_ = true;
    std::string status_ = "NO_CHANGES";
    bool auto_sync_partial_ = false;
    bool download_new_root_children_ = false;
    bool opened_auto_sync_partial_ = false;
    bool opened_download_new_root_children_ = false;
    std::string base_path_;
    std::vector<Node> nodes_;
    int cursor_ = 0;
};

}  // namespace orvane::selsync
