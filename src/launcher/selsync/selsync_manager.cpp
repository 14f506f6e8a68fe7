/*
 * Holds the state of the selective-sync browser and carries out its commands, with all tree data
 * coming from the daemon through one call function. Opening or switching a tree reads its settings
 * and then lists the root; entering and leaving folders changes the trail and lists again. Choices
 * are sent to the daemon at once and remain unsaved there until a save command, while status_
 * tracks whether such changes exist. Most actions end in list_folder, which replaces the nodes and
 * so ends the life of any pointer obtained from visible() or current().
 */
#include "launcher/selsync/selsync_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <tuple>

#include "gd/gd_link.h"

namespace orvane::selsync {

namespace {

namespace stdfs = std::filesystem;

// Any id other than the shared and team roots counts as the main tree.
const char* tree_name(int64_t tree_id) {
    if (tree_id == SHARED_TREE) return "SHARED";
    if (tree_id == TEAM_TREE) return "TEAM";
    return "MAIN";
}

// A missing field and one of another type both read as empty text, so an incomplete node still
// gets a line in the list.
std::string text_field(const json& node, const char* key) {
    auto it = node.find(key);
    if (it == node.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

std::string mark_of(const std::string& option) {
    if (option == "SYNC") return "[X]";
    if (option == "PARTIAL") return "[/]";
    return "[ ]";
}

// "~" and "~/..." with HOME put in.
std::string expand_home(const std::string& path) {
    // Only the user's own home is expanded: with HOME set to /home/u, "~/Docs" becomes
    // "/home/u/Docs", while "~other/Docs" stays as typed.
    if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return path;
    const char* home = std::getenv("HOME");
    return home ? home + path.substr(1) : path;
}

constexpr std::string_view GOOGLE_NATIVE_PREFIX = "application/vnd.google-apps.";

}  // namespace

std::string provider_name(const std::string& cloud) {
    if (cloud == "gd") return "Google Drive";
    if (cloud == "od") return "OneDrive";
    if (cloud == "dx") return "Dropbox";
    return cloud;
}

std::string tree_label(const std::string& cloud, int64_t tree_id) {
    // The base names each provider gives its three roots.
    static const std::vector<std::pair<std::string, std::vector<std::string>>> LABELS = {
        {"gd", {"My Drive", "Shared with me", "Shared drives"}},
        {"od", {"Files", "Shared", "SharePoint"}},
        {"dx", {"My files", "Sharing", "Team"}},
    };
    // The index picks the same position in every label table, so each must keep the order main,
    // shared, team.
    const size_t index = tree_id == SHARED_TREE ? 1 : tree_id == TEAM_TREE ? 2 : 0;
    for (const auto& [key, labels] : LABELS)
        if (key == cloud) return labels[index];
    static const char* const GENERIC[] = {"Main Drive", "Shared", "Team"};
    return GENERIC[index];
}

// The ipc and dialogs objects are held by reference and must outlive the manager.
SelSyncManager::SelSyncManager(Account account, SelSyncIpc& ipc, SelSyncDialogs& dialogs)
    : account_(std::move(account)), ipc_(ipc), dialogs_(dialogs) {}

std::optional<json> SelSyncManager::call(json request) {
    return ipc_.request(request);
}

// Only a string reply carries a status. No reply, or one of another shape, leaves the last known
// status standing.
void SelSyncManager::take_status(const std::optional<json>& reply) {
    if (reply && reply->is_string()) status_ = reply->get<std::string>();
}

void SelSyncManager::refresh_status() {
    take_status(call({{"command", "get_selsync_status"}}));
}

void SelSyncManager::open() {
    dialogs_.notice("Loading");
    switch_tree(MAIN_TREE);
}

std::string SelSyncManager::form_title() const {
    if (!opened_) return INITIAL_TITLE;
    return fmt::format("{} - {} ({})", provider_name(account_.cloud), account_.email,
                       status_ == "NO_CHANGES" ? "no changes" : "*UNSAVED CHANGES*");
}

std::string SelSyncManager::list_title() const {
    if (trail_.empty()) return "";
    // At the root the heading shows where the tree is stored; deeper down it shows the way there,
    // such as "My Drive > Photos > 2024".
    if (trail_.size() == 1) return fmt::format("{} ({})", trail_.front().second, base_path_);
    std::string out;
    for (const auto& [id, title] : trail_) out += (out.empty() ? "" : " > ") + title;
    return out;
}

// The pointers lead into nodes_ and are valid until the next listing. cursor_ counts positions in
// this filtered list, not in nodes_.
std::vector<const SelSyncManager::Node*> SelSyncManager::visible() const {
    std::vector<const Node*> out;
    for (const auto& node : nodes_)
        if (show_files_ || node.type == "FOLDER") out.push_back(&node);
    return out;
}

// Null when no line is shown, as in an empty folder, so callers must check before using it.
const SelSyncManager::Node* SelSyncManager::current() const {
    auto shown = visible();
    if (cursor_ < 0 || static_cast<size_t>(cursor_) >= shown.size()) return nullptr;
    return shown[static_cast<size_t>(cursor_)];
}

// A folder with its own location reads like "Photos (/home/u/Photos) >". The description in
// brackets is added only for non-folders whose type starts with the prefix above.
std::string SelSyncManager::line_text(const Node& node) const {
    std::string text = node.title;
    if (node.sync_path) text += " (" + *node.sync_path + ")";
    if (node.type == "FOLDER") {
        text += " >";
    } else if (account_.cloud == "gd" && node.mime_type.rfind(GOOGLE_NATIVE_PREFIX, 0) == 0) {
        text += " (" + gd::link_description(node.mime_type) + ")";
    }
    return text;
}

std::vector<ListLine> SelSyncManager::lines() const {
    std::vector<ListLine> out;
    for (const Node* node : visible())
        out.push_back({mark_of(node->sync_option), line_text(*node), node->type == "FOLDER"});
    return out;
}

bool SelSyncManager::check_box(CheckBox box) const {
    return box == CheckBox::AUTO_SYNC_PARTIAL ? auto_sync_partial_ : download_new_root_children_;
}

bool SelSyncManager::on_dx_shared_root() const {
    return account_.cloud == "dx" && folder_ == SHARED_TREE;
}

// Built afresh from the present state: saving and undoing are offered only with pending changes,
// the current tree is left out of the switches, and the base folder can be moved only from a
// tree's root.
std::vector<MenuEntry> SelSyncManager::menu() const {
    std::vector<MenuEntry> out;
    if (show_files_)
        out.push_back({"Hide files", MenuAction::HIDE_FILES});
    else
        out.push_back({"Show files", MenuAction::SHOW_FILES});
    out.push_back({"Check all", MenuAction::CHECK_ALL});
    out.push_back({"Uncheck all", MenuAction::UNCHECK_ALL});
    if (pending()) {
        out.push_back({"Save changes", MenuAction::SAVE});
        out.push_back({"Undo changes", MenuAction::UNDO});
    }
    for (int64_t id : TREE_IDS)
        if (id != tree_)
            out.push_back({fmt::format("Switch to \"{}\"", tree_label(account_.cloud, id)),
                           MenuAction::SWITCH_TREE, id});
    if (folder_ == tree_ && !on_dx_shared_root())
        out.push_back({"Move base folder", MenuAction::MOVE_BASE});
    return out;
}

void SelSyncManager::switch_tree(int64_t tree_id) {
    // The first opening has nothing to lose and skips the question. Later the status is fetched
    // before pending() is consulted, and a refusal returns before any state has changed.
    if (opened_) {
        refresh_status();
        if (pending() && !dialogs_.confirm("Warning", SWITCH_WARNING)) return;
    }
    opened_ = true;
    tree_ = folder_ = tree_id;
    trail_ = {{tree_id, tree_label(account_.cloud, tree_id)}};
    auto reply = call(
        {{"command", "get_tree"}, {"account_id", account_.id}, {"tree_id", tree_name(tree_id)}});
    status_ = "NO_CHANGES";
    // With a missing or short reply the check boxes and the base path keep their earlier values,
    // and the folder is still listed.
    if (reply && reply->is_array() && reply->size() >= 3) {
        const json& r = *reply;
        // Each flag is stored twice: the shown value and the one undo() goes back to. A value that
        // is not a boolean counts as false.
        auto_sync_partial_ = opened_auto_sync_partial_ = r[0].is_boolean() && r[0].get<bool>();
        download_new_root_children_ = opened_download_new_root_children_ =
            r[1].is_boolean() && r[1].get<bool>();
        base_path_ = r[2].is_string() ? r[2].get<std::string>() : "";
    }
    cursor_ = 0;
    list_folder();
}

void SelSyncManager::list_folder() {
    auto reply =
        call({{"command", "get_nodes"}, {"parent_id", folder_}, {"wait_for_children", true}});
    // Cleared before the reply is examined, so a failed listing shows an empty list rather than
    // the entries of another folder.
    nodes_.clear();
    if (!reply || !reply->is_array()) {
        dialogs_.message(ERROR_TITLE, LIST_ERROR);
    } else {
        for (const auto& n : *reply) {
            Node node;
            node.id = n.value("id", int64_t{0});
            node.type = text_field(n, "type");
            node.title = text_field(n, "title");
            node.sync_option = text_field(n, "sync_option");
            node.curr_sync_option = text_field(n, "curr_sync_option");
            if (n.contains("sync_path") && n["sync_path"].is_string())
                node.sync_path = n["sync_path"].get<std::string>();
            node.mime_type = text_field(n, "mime_type");
            nodes_.push_back(std::move(node));
        }
        // Folders first (their type sorts before a regular file's), then by title.
        std::stable_sort(nodes_.begin(), nodes_.end(), [](const Node& a, const Node& b) {
            return std::tie(a.type, a.title) < std::tie(b.type, b.title);
        });
    }
    // The new list may be shorter than the old one, so the cursor is pulled back into range.
    set_cursor(cursor_);
}

void SelSyncManager::set_cursor(int line) {
    const int count = static_cast<int>(visible().size());
    cursor_ = std::clamp(line, 0, std::max(0, count - 1));
}

void SelSyncManager::handle(ListKey key, int page) {
    // A page of zero rows would make the page keys do nothing.
    page = std::max(1, page);
    switch (key) {
        case ListKey::TOGGLE:
            toggle();
            break;
        case ListKey::ENTER:
            enter();
            break;
        case ListKey::BACK:
            back();
            break;
        case ListKey::UP:
            set_cursor(cursor_ - 1);
            break;
        case ListKey::DOWN:
            set_cursor(cursor_ + 1);
            break;
        case ListKey::PAGE_UP:
            set_cursor(cursor_ - page);
            break;
        case ListKey::PAGE_DOWN:
            set_cursor(cursor_ + page);
            break;
        case ListKey::HOME:
            set_cursor(0);
            break;
        case ListKey::END:
            set_cursor(static_cast<int>(visible().size()) - 1);
            break;
        case ListKey::SYNC_TO_LOCATION:
            sync_to_location();
            break;
        case ListKey::NONE:
            break;
    }
}

void SelSyncManager::toggle() {
    const Node* node = current();
    if (!node) return;
    // Only a fully selected item is switched off; a partially selected one becomes fully selected
    // first.
    const char* option = node->sync_option == "SYNC" ? "UNSYNC" : "SYNC";
    take_status(
        call({{"command", "set_sync_option"}, {"node_id", node->id}, {"sync_option", option}}));
    // Listed again: the daemon's tree has propagated the choice to parents and children.
    list_folder();
}

void SelSyncManager::enter() {
    const Node* node = current();
    if (!node || node->type != "FOLDER") return;
    if (on_dx_shared_root()) {
        dialogs_.message(NOTE_TITLE, DX_SHARED_NOTE);
        return;
    }
    // The id and title are copied into the trail before list_folder discards the node they come
    // from.
    trail_.emplace_back(node->id, node->title);
    folder_ = node->id;
    cursor_ = 0;
    list_folder();
}

void SelSyncManager::back() {
    // The first trail entry is the tree's root and is never popped.
    if (trail_.size() <= 1) return;
    const int64_t left = trail_.back().first;
    trail_.pop_back();
    folder_ = trail_.back().first;
    cursor_ = 0;
    list_folder();
    // Puts the cursor on the folder just left. If it is no longer listed, the cursor stays on the
    // first line.
    auto shown = visible();
    for (size_t i = 0; i < shown.size(); ++i)
        if (shown[i]->id == left) cursor_ = static_cast<int>(i);
}

void SelSyncManager::set_all(const char* option) {
    std::vector<int64_t> ids;
    // Goes through all nodes of the folder, not just the visible ones, so hidden files are changed
    // as well.
    for (const auto& node : nodes_) ids.push_back(node.id);
    for (int64_t id : ids)
        take_status(
            call({{"command", "set_sync_option"}, {"node_id", id}, {"sync_option", option}}));
    list_folder();
}

void SelSyncManager::set_check_box(CheckBox box, bool value) {
    const bool partial = box == CheckBox::AUTO_SYNC_PARTIAL;
    auto reply =
        call({{"command", partial ? "set_auto_sync_partial" : "set_download_new_root_children"},
              {"value", value}});
    // Without a reply the box keeps its old value, so the screen does not show a setting the
    // daemon may not have taken.
    if (!reply) return;
    (partial ? auto_sync_partial_ : download_new_root_children_) = value;
    take_status(reply);
}

void SelSyncManager::save() {
    if (on_dx_shared_root()) {
        dialogs_.message(NOTE_TITLE, DX_SHARED_NOTE);
        return;
    }
    // No reply means the save is not known to have happened, so the unsaved mark in the title
    // stays.
    if (!call({{"command", "save_sync_options"}})) return;
    status_ = "NO_CHANGES";
    list_folder();
}

void SelSyncManager::undo() {
    if (!call({{"command", "reset_sync_options"}})) return;
    status_ = "NO_CHANGES";
    auto_sync_partial_ = opened_auto_sync_partial_;
    download_new_root_children_ = opened_download_new_root_children_;
    list_folder();
}

// Any reply counts as success. The form closes on true and stays open on false.
bool SelSyncManager::save_and_leave() {
    return call({{"command", "save_sync_options"}}).has_value();
}

void SelSyncManager::run(const MenuEntry& entry) {
    switch (entry.action) {
        case MenuAction::HIDE_FILES:
        case MenuAction::SHOW_FILES: {
            // The cursor stays on the same item when it is still shown.
            const Node* at = current();
            show_files_ = entry.action == MenuAction::SHOW_FILES;
            // Comparing pointers works here because nodes_ itself is unchanged; only the filter
            // differs. If the item is now hidden, the cursor goes to the first line.
            auto shown = visible();
            cursor_ = 0;
            for (size_t i = 0; i < shown.size(); ++i)
                if (shown[i] == at) cursor_ = static_cast<int>(i);
            break;
        }
        case MenuAction::CHECK_ALL:
            set_all("SYNC");
            break;
        case MenuAction::UNCHECK_ALL:
            set_all("UNSYNC");
            break;
        case MenuAction::SAVE:
            save();
            break;
        case MenuAction::UNDO:
            undo();
            break;
        case MenuAction::SWITCH_TREE:
            switch_tree(entry.tree_id);
            break;
        case MenuAction::MOVE_BASE:
            move_base_folder();
            break;
    }
}

// Depends on status_ being current, so callers refresh it just before asking.
std::string SelSyncManager::with_pending_note(std::string question) const {
    if (pending()) question += SAVES_PENDING;
    return question;
}

// Repeats until a usable path is picked or the user gives up, which yields nullopt. The path
// returned is absolute unless the file system calls fail, and the folder need not exist yet.
std::optional<std::string> SelSyncManager::choose_location(const std::string& title) {
    const char* home = std::getenv("HOME");
    std::string start = home ? home : "/";
    while (true) {
        auto picked = dialogs_.choose_path(title, start);
        if (!picked) return std::nullopt;
        // A retry opens the selector at the last pick, as typed, instead of going back to the home
        // folder.
        start = *picked;
        const std::string expanded = expand_home(*picked);
        std::error_code ec;
        // Only something that exists and is not a directory is refused here; a missing path is
        // fine, as make_folder creates it later.
        if (!expanded.empty() && stdfs::exists(expanded, ec) &&
            !stdfs::is_directory(expanded, ec)) {
            if (dialogs_.confirm(title, CHOOSE_DIRECTORY)) continue;
            return std::nullopt;
        }
        std::string path = expanded;
        auto absolute = stdfs::absolute(expanded.empty() ? "." : expanded, ec);
        if (!ec) {
            // Resolves links in the part that exists and keeps the missing rest, so the daemon
            // compares real locations. If that fails, the path is only tidied as text.
            auto resolved = stdfs::weakly_canonical(absolute, ec);
            path = ec ? absolute.lexically_normal().string() : resolved.string();
        }
        // A trailing separator typed in the selector would name the same folder twice.
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        auto free = call({{"command", "check_overlapping_path"}, {"path", path}});
        // Only an explicit true lets the path through; a missing reply is handled like a location
        // already in use.
        if (free && *free == true) return path;
        if (dialogs_.confirm(title, path + ALREADY_SYNCED)) continue;
        return std::nullopt;
    }
}

namespace {

// Makes the folder and any missing parents. What it made, deepest first, so that a location the
// daemon then refuses leaves nothing behind; or the error's text.
struct MadeFolders {
    std::vector<stdfs::path> made;
    std::optional<std::string> error;
};

MadeFolders make_folder(const std::string& path) {
    MadeFolders out;
    std::error_code ec;
    // Collects the missing levels before anything is created. For /a/b/c with only /a present it
    // records /a/b/c and then /a/b.
    for (stdfs::path p = path; !p.empty() && !stdfs::exists(p, ec); p = p.parent_path()) {
        out.made.push_back(p);
        // The root is its own parent, so without this the walk could go on forever.
        if (p == p.parent_path()) break;
    }
    stdfs::create_directories(path, ec);
    if (ec) out.error = fmt::format("Could not create {}: {}", path, ec.message());
    return out;
}

// Only empty folders go: anything put there meanwhile stays.
void remove_made(const MadeFolders& folders) {
    std::error_code ec;
    // Works because the list runs from the deepest folder up: a parent becomes empty once its
    // child is gone. A folder that is not empty makes remove fail, and the error is ignored.
    for (const auto& p : folders.made) stdfs::remove(p, ec);
}

}  // namespace

void SelSyncManager::sync_to_location() {
    const Node* node = current();
    // Tests curr_sync_option, not the sync_option that the marks in the list are drawn from.
    if (!node || node->type != "FOLDER" || node->curr_sync_option != "UNSYNC") {
        dialogs_.message(NOTE_TITLE, ONLY_UNSYNCED);
        return;
    }
    const int64_t id = node->id;
    const std::string title = node->title;
    auto location = choose_location("Sync folder to custom location");
    if (!location) return;
    // Refreshed after the selector closes, so the confirmation mentions pending changes according
    // to the latest status.
    refresh_status();
    if (!dialogs_.confirm("Confirm",
                          with_pending_note(fmt::format("Sync {} under {}?", title, *location))))
        return;
    // Folders are made only after the user has agreed and before the daemon is asked, so that the
    // location exists when the request arrives.
    auto folders = make_folder(*location);
    if (folders.error) {
        dialogs_.message(ERROR_TITLE, *folders.error);
        return;
    }
    if (!call({{"command", "sync_to_location"}, {"node_id", id}, {"location", *location}})) {
        // The daemon refused the location: nothing else is changed.
        remove_made(folders);
        dialogs_.message(ERROR_TITLE,
                         fmt::format("Sorry, {} could not be synced to {}. Please try again.",
                                     title, *location));
        return;
    }
    refresh_status();
    list_folder();
}

// Follows the same steps as sync_to_location, but for the whole tree, and saves at the end.
void SelSyncManager::move_base_folder() {
    const std::string label = tree_label(account_.cloud, tree_);
    auto location = choose_location("Move base folder");
    if (!location) return;
    refresh_status();
    if (!dialogs_.confirm("Confirm",
                          with_pending_note(fmt::format("Move {} to {}?", label, *location))))
        return;
    auto folders = make_folder(*location);
    if (folders.error) {
        dialogs_.message(ERROR_TITLE, *folders.error);
        return;
    }
    if (!call({{"command", "set_base_path"}, {"new_location", *location}})) {
        // The daemon refused the location: no save, and the old base folder is kept.
        remove_made(folders);
        dialogs_.message(
            ERROR_TITLE,
            fmt::format("Sorry, {} could not be moved to {}. Please try again.", label, *location));
        return;
    }
    // The move has been accepted by now, so the new base path is shown whatever the save returns;
    // only the unsaved mark depends on it.
    if (call({{"command", "save_sync_options"}})) status_ = "NO_CHANGES";
    base_path_ = *location;
    list_folder();
}

}  // namespace orvane::selsync
