/*
 * Serves one cloud tree to a view: it lists nodes, keeps the user's unsaved sync choices beside
 * the saved ones, and writes them to the database on request. Reads go through build_item, which
 * registers each shown node in nodes_; choices change nodes_ or the new_* settings, and
 * save_sync_options turns them into database rows and calls on the supervisor. Changes from the
 * cloud, from works and from the user all leave through push as partial updates, which get_updates
 * hands out in batches. get_nodes has to run first, because children are accepted only under a
 * parent that nodes_ already knows.
 */
#include "sync/features/tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <set>
#include <utility>

#include "api/apibase.h"
#include "api/desktopapi.h"
#include "api/encode.h"
#include "async/control_flow.h"
#include "fs/fs_impl.h"
#include "sync/cloud/account.h"
#include "sync/cloudwork/cloud_service.h"
#include "sync/cloudwork/records.h"
#include "sync/db/sync_db.h"
#include "sync/engine/file_work.h"
#include "sync/engine/operations.h"
#include "sync/engine/prompt.h"
#include "sync/engine/supervisor.h"
#include "sync/engine/syncer_system.h"
#include "sync/engine/update_records.h"
#include "sync/engine/vars.h"
#include "sync/features/shell_services.h"
#include "utils/log.h"

namespace orvane::sync {

namespace treeapi = api::treeapi;
using api::Json;
using async::Task;
namespace stdfs = std::filesystem;

namespace {

// The supervisor as the tree sees it.
class SupervisorTreeAdapter final : public TreeSupervisor {
  public:
    explicit SupervisorTreeAdapter(std::shared_ptr<Supervisor> supervisor)
        : supervisor_(std::move(supervisor)) {}
    void setup_tree(std::int64_t root_node_id, const std::string& path,
                    bool download_new_children) override {
        supervisor_->setup_tree(root_node_id, path, download_new_children);
    }
    // The move is queued as a TopMove operation on the changer work of the root, so the folder has
    // not necessarily moved when this returns.
    void move_tree(std::int64_t root_node_id, const std::string& new_path) override {
        auto work = supervisor_->get_changer_work(root_node_id);
        if (!work) {
            log::warning("No work for the base root {}: its move to {} waits for it", root_node_id,
                         quote_text(new_path));
            return;
        }
        work->new_op(TopMove{new_path});
    }
    void apply_choices() override { supervisor_->apply_choices(); }
    void sync_new_tree(std::int64_t parent_node_id, const std::string& path,
                       std::optional<SyncFlag> flags) override {
        supervisor_->sync_new_tree(parent_node_id, path, flags);
    }
    std::optional<std::string> get_live_path(std::int64_t node_id) override {
        return supervisor_->get_live_path(node_id);
    }

  private:
    std::shared_ptr<Supervisor> supervisor_;
};

// Purely textual: the disk is not read and symbolic links are not resolved. "/a/b/../c/" becomes
// "/a/c", while "/" keeps its only slash. Paths have to pass through here before they are
// compared, or a trailing slash would make equal folders look different.
std::string tree_normal(const std::string& path) {
    auto text = stdfs::path(path).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Whether `inner` is `outer` or lies below it, by whole path components.
bool tree_path_within(const std::string& inner, const std::string& outer) {
    if (inner == outer) return true;
    // The root needs its own case: the test below looks for a slash right after the outer path,
    // and in "/a" the character after "/" is "a".
    if (outer == "/") return true;
    // The slash test keeps siblings apart: "/data/Drive2" begins with "/data/Drive", but the next
    // character is "2", so it is not inside. "/data/Drive/x" is.
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
           inner[outer.size()] == '/';
}

// These are matched as whole paths, so "/home" is refused as a base while a folder such as
// "/home/al/Drive" is not refused on this account.
const std::set<std::string>& tree_system_folders() {
    static const std::set<std::string> folders = {
        "/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/proc", "/root",
        "/run", "/sbin", "/sys", "/usr", "/var", "/opt",   "/srv",   "/home", "/tmp"};
    return folders;
}

// E is one of the API's path errors and needs a message and a path field. The callers pass the
// path as the user gave it, not the normalised form.
template <class E>
[[noreturn]] void tree_raise_path(std::string message, std::string path) {
    E error;
    error.message = std::move(message);
    error.path = std::move(path);
    api::raise(std::move(error));
}

// Makes a group variable optional: a missing one comes back as null. The cloud, supervisor,
// account and system are looked up this way, so the tree also works in a group that lacks them.
template <class T>
std::shared_ptr<T> tree_find_var(WorkGroup& group, const GroupVar<T>& key) {
    return group.has_var(key) ? group.get_var(key) : nullptr;
}

std::int64_t tree_seconds_to_ms(double seconds) {
    return static_cast<std::int64_t>(seconds * 1000);
}

}  // namespace

namespace {
// A waiting browse as a task of its own, so that a caller can give up on it.
Task<void> as_task_browse(std::shared_ptr<Tree> tree, std::int64_t parent_id) {
    // The coroutine's own shared pointer keeps the tree alive for as long as the browse is
    // suspended.
    co_await tree->browse(parent_id, true);
}
}  // namespace

std::shared_ptr<Tree> open_tree(WorkGroup& syncer, std::int64_t tree_id,
                                std::string app_folder_name) {
    return syncer.make<Tree>(
        {.tree_id = tree_id, .app_folder_name = std::move(app_folder_name), .home = std::nullopt});
}

std::shared_ptr<TreeSupervisor> supervisor_for_tree(std::shared_ptr<Supervisor> supervisor) {
    // Null passes through as null, so callers of Tree::supervisor have a single pointer to test
    // and never meet an adapter around nothing.
    if (!supervisor) return nullptr;
    return std::make_shared<SupervisorTreeAdapter>(std::move(supervisor));
}

// Throws for the first rule the path breaks and returns quietly otherwise. With a base of
// "/data/Drive", both "/data/Drive" and "/data/Drive/x" are refused in any case; "/data", which
// contains it, is refused only with contained_too. A base equal to skip is left out of the
// comparison altogether.
void check_sync_location(const std::string& path, const std::vector<std::string>& base_paths,
                         const std::string& home, const std::optional<std::string>& skip,
                         bool contained_too) {
    if (path.empty() || path.front() != '/')
        tree_raise_path<treeapi::InvalidPathError>("Chosen path is not an absolute path.", path);
    const std::string chosen = tree_normal(path);
    // A base folder is moved and emptied as the user's choices change: never the whole disk, the
    // home folder itself or a system folder.
    if (chosen == "/" || chosen == tree_normal(home) || tree_system_folders().contains(chosen))
        tree_raise_path<treeapi::InvalidPathError>("Chosen path cannot be used for syncing.", path);
    for (const auto& base : base_paths) {
        // An empty base must be skipped: it is a prefix of any text, and the character after it
        // would be the leading slash, so it would appear to contain every absolute path.
        if (base.empty()) continue;
        const std::string existing = tree_normal(base);
        if (skip && existing == tree_normal(*skip)) continue;
        if (tree_path_within(chosen, existing))
            tree_raise_path<treeapi::OverlappingPathError>("Chosen path is already being synced.",
                                                           path);
        if (contained_too && tree_path_within(existing, chosen))
            tree_raise_path<treeapi::OverlappingPathError>(
                "Chosen path contains a syncing location.", path);
    }
}

std::string default_base_path(const std::string& home, const std::string& app_folder_name,
                              const std::string& email, const std::string& base_name) {
    // The e-mail comes from the cloud: one safe name, never a path of its own.
    std::string safe_email = fs::impl().sanitize_name(email);
    // Joining with an absolute right-hand path would discard what stands to its left. With home
    // "/home/al", folder "App" and base name "My Drive" the result is "/home/al/App/", then the
    // sanitised e-mail, then "/My Drive".
    return (stdfs::path(home) / app_folder_name / safe_email / base_name).string();
}

Tree::Tree(const Fields& fields) : f(fields), nodes_(std::make_unique<TreeNodes>()) {}

Tree::~Tree() = default;

std::shared_ptr<Tree> Tree::self() {
    // Works only once a shared pointer owns the tree, so it can't be used from the constructor.
    // Coroutines take the result to keep the tree alive across their suspensions.
    return std::static_pointer_cast<Tree>(shared_from_this());
}

std::shared_ptr<SyncDB> Tree::sync_db() const {
    return var(SYNC_DB);
}

api::shellapi::Status Tree::shell_status(std::int64_t node_id) const {
    // The same answer a file manager gets for the node's path; a syncer without the shell
    // services (a bare engine) has none to give.
    if (!group().has_var(STATUS)) return api::shellapi::Status::UNKNOWN;
    return var(STATUS)->get_status_by_node_id(node_id);
}

std::shared_ptr<cloudwork::CloudService> Tree::cloud() const {
    return tree_find_var(group(), cloudwork::CLOUD);
}

std::shared_ptr<TreeSupervisor> Tree::supervisor() const {
    // A TREE_SUPERVISOR set in the group takes precedence. Otherwise each call builds a new
    // adapter around the group's supervisor, so two results can't be compared by address, and both
    // lookups may end in null.
    if (auto own = tree_find_var(group(), TREE_SUPERVISOR)) return own;
    return supervisor_for_tree(tree_find_var(group(), SUPERVISOR));
}

std::string Tree::home() const {
    // A home given in the fields wins over the environment. Without either the answer is "/",
    // which keeps the paths built from it absolute.
    if (f.home) return *f.home;
    const char* env = std::getenv("HOME");
    return env ? env : "/";
}

bool Tree::is_backup_tree() const {
    return f.tree_id == sync::node_id(SpecialNodeID::BACKUP);
}

std::string Tree::root_title() const {
    return "My Drive";
}

// ---- the work ----

Task<void> Tree::_do() {
    // Holds the tree for the whole run, since this coroutine can outlast the other owners.
    auto me = self();
    std::exception_ptr error;
    try {
        // Status following runs beside the cloud loop as a subsidiary task; the loop awaited next
        // decides how long this work lasts. Without a cloud service that loop returns at once and
        // the work ends normally.
        subs().add(async::spawn(follow_status(me), "tree status"));
        co_await follow_cloud(me);
    } catch (...) {
        // Kept rather than swallowed: the placeholder folders have to be cleaned up however the
        // loop ends, and the same exception then continues to whoever awaits the work.
        error = std::current_exception();
    }
    cleanup_placeholders();
    if (error) std::rethrow_exception(error);
}

Task<void> Tree::follow_cloud(std::shared_ptr<Tree> self) {
    auto service = self->cloud();
    if (!service) co_return;
    auto subscription = service->subscribe_to_updates();
    for (;;) {
        auto record = co_await subscription.next();
        // Records of other kinds on the same subscription are read and dropped.
        if (const auto* updates = dynamic_cast<const cloudwork::Updates*>(record.get()))
            self->handle_cloud_updates(*updates);
    }
}

Task<void> Tree::follow_status(std::shared_ptr<Tree> self) {
    auto subscription = self->group().hub().subscribe<WorkAdded, WorkDone, PromptAdded>();
    for (;;) {
        auto record = co_await subscription.next();
        // After close the records are still taken from the subscription but no longer touch
        // nodes_, which has been closed by then.
        if (self->closed_) continue;
        if (const auto* prompt = dynamic_cast<const PromptAdded*>(record.get())) {
            // A prompt about a node refreshes everything shown below it too, whereas a work that
            // is added or done, handled further down, refreshes its own node only.
            if (const auto* about = dynamic_cast<const NodePrompt*>(prompt->prompt.get()))
                self->refresh_status(about->node_id(), true);
            continue;
        }
        std::shared_ptr<Work> work;
        if (const auto* added = dynamic_cast<const WorkAdded*>(record.get())) work = added->work;
        if (const auto* done = dynamic_cast<const WorkDone*>(record.get())) work = done->work;
        // Casting an empty pointer yields an empty one, so a record that carried no work falls
        // through here, as do works that are not about files or have no node yet.
        if (auto file_work = std::dynamic_pointer_cast<FileWork>(work))
            if (auto id = file_work->node_id()) self->refresh_status(*id, false);
    }
}

// Walks breadth-first from the node and gathers everything into one update, so a whole subtree
// reaches the view together. Nodes that are not shown are passed over along with what lies below
// them.
void Tree::refresh_status(std::int64_t node_id, bool subtree) {
    std::deque<std::int64_t> queue{node_id};
    TreeUpdate update;
    while (!queue.empty()) {
        const std::int64_t id = queue.front();
        queue.pop_front();
        if (!nodes_->contains(id)) continue;
        // The saved flags are copied into nodes_ before node_update runs, because node_update
        // reads them from there; the other order would send the previous option.
        if (auto choice = sync_db()->get_cl_node_choice(id))
            nodes_->set_current_sync_flags(id, choice->current_sync_flags(), location_of(*choice));
        Json changed = node_update(id);
        changed["sync_status"] = api::encode(shell_status(id));
        update.update.push_back(std::move(changed));
        if (subtree)
            for (std::int64_t child : nodes_->get_real_child_ids(id)) queue.push_back(child);
    }
    // Nothing shown means nothing pushed, so a busy syncer doesn't wake the view for nodes it
    // doesn't display.
    if (!update.update.empty()) push(std::move(update), false);
}

// Translates a batch of cloud records into a single TreeUpdate. A node update either refreshes an
// item in place or moves it, a removal drops it, and a children refresh ends the loading state and
// wakes waiting browses. Parents are only noted along the way, and their child lists are sent at
// the end.
void Tree::handle_cloud_updates(const cloudwork::Updates& updates) {
    log::debug("Tree {}: {} cloud updates{}", f.tree_id, updates.updates.size(), closed_ ? " (closed)" : "");
    if (closed_) return;
    TreeUpdate out;
    std::set<std::int64_t> parents_changed;
    const std::int64_t starred = sync::node_id(SpecialNodeID::STARRED);
    for (const auto& update : updates.updates) {
        // Listing errors reach the user only on the clouds whose roots can be missing: the
        // provider's tree reports them; here they add nothing.
        if (!update->cl_node_choice) continue;
        const auto& choice = *update->cl_node_choice;
        const std::int64_t id = choice.node_id;
        if (const auto* node_update = dynamic_cast<const cloudwork::NodeUpdate*>(update.get())) {
            // Asked before anything is removed: once the node has left nodes_, its former parent
            // could no longer be found and its child list would stay out of date.
            auto real_parent = nodes_->get_real_parent_id(id);
            // Same parent as before, so only attributes and actions are sent. The actions follow
            // the pending choice if there is one, not the saved one, to agree with what the view
            // shows.
            if (nodes_->contains(id) && real_parent == choice.parent_id) {
                auto attrs = item_attrs(choice, node_update->cl_res);
                Json changed = Json::object();
                changed["id"] = id;
                changed["title"] = attrs.title;
                changed["size"] = attrs.size;
                changed["mime_type"] = attrs.mime_type;
                changed["icon_url"] = attrs.icon_url;
                auto pair = nodes_->get_sync_flags_pair(id);
                changed["actions"] = api::encode(
                    node_actions(id, sync_option_of(pair->second.value_or(pair->first)), choice));
                out.update.push_back(std::move(changed));
                continue;
            }
            // An update that places the item under STARRED is not treated as a move: the item
            // stays where the view has it.
            if (choice.parent_id == starred) continue;
            // The item was shown under another parent. If node 7 goes from folder 3 to folder 5,
            // it is listed as removed, then added again below, and both 3 and 5 get new child
            // lists. If 5 is not known to the view, build_item returns nothing and the removal
            // alone remains.
            if (nodes_->contains(id)) {
                nodes_->remove(id);
                out.remove.push_back(id);
                if (real_parent) parents_changed.insert(*real_parent);
            }
            if (auto item = build_item(choice, node_update->cl_res)) {
                // Goes out twice on purpose: the add carries only the base Node part of the item,
                // so the full set of fields follows as an update with the same id.
                out.add.push_back(static_cast<const treeapi::Node&>(*item));
                Json full = api::encode(*item);
                full["id"] = id;
                out.update.push_back(std::move(full));
                parents_changed.insert(item->parent_id);
            }
        } else if (dynamic_cast<const cloudwork::NodeRemove*>(update.get())) {
            auto real_parent = nodes_->get_real_parent_id(id);
            if (nodes_->remove(id)) {
                out.remove.push_back(id);
                if (real_parent) parents_changed.insert(*real_parent);
            }
        } else if (dynamic_cast<const cloudwork::ChildrenRefresh*>(update.get())) {
            if (nodes_->contains(id)) {
                Json changed = Json::object();
                changed["id"] = id;
                changed["is_loading"] = false;
                // The root's option depends on which children it has, so it is worked out again
                // once their listing has arrived.
                if (id == f.tree_id) changed["sync_option"] = api::encode(root_option());
                out.update.push_back(std::move(changed));
            }
            // The event is created even when nobody is waiting. A browse that arrives later then
            // finds it in the map, already set, instead of waiting for a refresh that has passed.
            auto& event = children_loaded_[id];
            if (!event) event = std::make_shared<async::Event>();
            event->set();
        }
    }
    // Being a set, it yields one child list per parent: ten new files in a folder cause a single
    // children_ids entry. Parents that left the tree in this same batch are skipped.
    for (std::int64_t parent : parents_changed) {
        if (!nodes_->contains(parent)) continue;
        Json changed = Json::object();
        changed["id"] = parent;
        changed["children_ids"] = nodes_->get_real_child_ids(parent);
        out.update.push_back(std::move(changed));
    }
    if (!out.add.empty() || !out.update.empty() || !out.remove.empty()) push(std::move(out), false);
}

// The flag is inverted for the queue. Replies to the user's own actions pass at_once as true;
// changes from the cloud and from works pass false.
void Tree::push(TreeUpdate update, bool at_once) {
    updates_.put_nowait(std::move(update), !at_once);
}

// ---- reading ----

std::optional<std::string> Tree::location_of(const CloudNodeChoice& choice) {
    // A location chosen for the node comes first. The place on disk counts only if it is a top,
    // since an ordinary item simply lies inside its parent's folder.
    if (choice.chosen_location) return choice.chosen_location;
    if (auto location = sync_db()->get_fs_location(choice.node_id); location && location->is_top())
        return location->path;
    return std::nullopt;
}

ItemAttrs Tree::item_attrs(const CloudNodeChoice& choice, const CloudResource& resource) {
    ItemAttrs attrs;
    // The resource's name is preferred and the one stored with the choice fills in when it is
    // empty. An unknown size is reported as 0 and an unknown type as empty text.
    attrs.title = resource.cl_name.empty() ? choice.cl_name : resource.cl_name;
    attrs.type = resource.is_folder() ? treeapi::NodeType::FOLDER : treeapi::NodeType::REGULAR;
    attrs.size = resource.cl_size.value_or(0);
    attrs.mime_type = resource.cl_mime_type.value_or("");
    return attrs;
}

// Does more than convert: it also registers the node in nodes_, or refreshes it there, so reading
// a folder is what makes its children selectable. It returns nothing when the item has no parent
// or its parent isn't in the view, and then nothing is registered.
std::optional<Tree::ItemNode> Tree::build_item(const CloudNodeChoice& choice,
                                               const CloudResource& resource) {
    const std::int64_t id = choice.node_id;
    if (!choice.parent_id) return std::nullopt;
    const std::int64_t parent = *choice.parent_id;
    SyncFlag current;
    std::optional<SyncFlag> fresh;
    SyncFlag saved = choice.current_sync_flags();
    // A pending external location survives the node being shown again.
    std::optional<std::string> pending_location;
    // A node already in the view keeps the flags and location the user has chosen but not saved,
    // so a cloud update or a second browse doesn't undo an open choice.
    if (auto pair = nodes_->get_sync_flags_pair(id)) {
        current = pair->first;
        fresh = pair->second.value_or(pair->first);
        if (auto pending = nodes_->get_pending(id)) pending_location = pending->new_location;
    } else {
        current = saved;
        // Holds the parent's unsaved choice, if any. When it lacks PEG it covers everything below,
        // so a child seen for the first time takes it without EXT. With PEG, with nothing pending,
        // or when the child is saved as EXT itself, the child shows its own saved flags. The
        // root's pending flags are not consulted.
        std::optional<SyncFlag> parent_pending;
        if (parent != f.tree_id) {
            auto parent_pair = nodes_->get_sync_flags_pair(parent);
            // Shown only under a parent the view knows; it comes when the parent is browsed.
            if (!parent_pair) return std::nullopt;
            parent_pending = parent_pair->second;
        } else if (!nodes_->contains(parent)) {
            return std::nullopt;
        }
        // A child first shown under a folder with a pending full choice shows that choice.
        if (!parent_pending || any_flag(*parent_pending, SyncFlag::PEG) ||
            any_flag(saved, SyncFlag::EXT))
            fresh = saved;
        else
            fresh = *parent_pending & ~SyncFlag::EXT;
    }
    std::optional<std::string> location;
    // Both branches above have filled fresh by now, so reading it is sound. An EXT node without a
    // known location is logged but still shown, with no path.
    if (any_flag(*fresh, SyncFlag::EXT)) {
        location = location_of(choice);
        if (!location)
            log::warning("Node {} ({}) is EXT but doesn't have location", quote_text(choice.cl_id),
                         quote_text(choice.cl_name));
    }
    // The node's own mark counts if it is true; if it is unset or false, the parent's decides.
    // Children that appear under a folder marked for restoring are therefore marked as well.
    std::optional<bool> mark = nodes_->get_restore_flag(id);
    if (!mark || !*mark) mark = nodes_->get_restore_flag(parent);
    const bool to_restore = mark.value_or(false);
    // The node is registered with its present location and its pending one as separate values, so
    // that a reset can go back. Afterwards the variable is switched to the pending location, which
    // is the one the item shows.
    if (pending_location) location = nodes_->get_current_location(id);
    nodes_->add(id, parent, resource.cl_type, saved, location, fresh, pending_location, to_restore);
    if (pending_location) location = pending_location;

    auto attrs = item_attrs(choice, resource);
    ItemNode item;
    item.id = id;
    item.type = attrs.type;
    item.title = attrs.title;
    item.curr_sync_option = sync_option_of(current);
    // Read again after the add, so that the option shown comes from what nodes_ now holds.
    auto pair = nodes_->get_sync_flags_pair(id);
    item.sync_option = sync_option_of(pair->second.value_or(pair->first));
    item.is_external = location.has_value();
    item.sync_path = location;
    item.is_loading = false;
    item.sync_status = shell_status(id);
    item.children_ids = nodes_->get_real_child_ids(id);
    item.parent_id = parent;
    item.size = attrs.size;
    item.mime_type = attrs.mime_type;
    item.icon_url = attrs.icon_url;
    item.actions = node_actions(id, item.sync_option, choice);
    item.link_sharing = attrs.link_sharing;
    item.share_info = attrs.share_info;
    item.to_restore = to_restore;
    item.can_add_children = attrs.can_add_children;
    item.starred = attrs.starred;
    return item;
}

// An empty result has two meanings, and loaded tells them apart: true for a folder whose listing
// is known and empty, false when there is no listing yet or no cloud service. Children that
// build_item rejects are left out.
std::vector<Tree::ItemNode> Tree::read_children(std::int64_t parent_id, bool* loaded) {
    std::vector<ItemNode> out;
    auto service = cloud();
    auto children = service ? service->get_child_choices_and_resources(parent_id) : std::nullopt;
    if (loaded) *loaded = children.has_value();
    if (!children) return out;
    for (const auto& [choice, resource] : *children)
        if (auto item = build_item(choice, resource)) out.push_back(std::move(*item));
    return out;
}

SyncOption Tree::root_option() {
    const std::int64_t id = f.tree_id;
    // The root has no choice of its own to show; its option sums up its children. TWO_WAY asks
    // that all of them be synced directly, ONE_WAY looks at the folders alone. A root without
    // children counts as UNSYNC, and so does any other mode.
    if (css_mode_ == "TWO_WAY")
        return nodes_->has_children(id) && nodes_->has_all_children_directly_synced(id)
                   ? SyncOption::SYNC
                   : SyncOption::UNSYNC;
    if (css_mode_ == "ONE_WAY")
        return nodes_->has_children(id) && nodes_->has_all_children_folder_directly_synced(id)
                   ? SyncOption::SYNC
                   : SyncOption::UNSYNC;
    return SyncOption::UNSYNC;
}

Task<treeapi::TreeNodes> Tree::get_nodes() {
    auto db = sync_db();
    const std::int64_t id = f.tree_id;
    // The root's saved flags, so that a choice that returns to them leaves nothing pending.
    SyncFlag root_flags = SyncFlag::UNSYNCED;
    if (auto choice = db->get_node_choice(id)) root_flags = choice->current_sync_flags();
    // The root must be registered before read_children runs, or build_item would reject every
    // child for having an unknown parent.
    nodes_->add(id, std::nullopt, CloudType::SPECIAL, root_flags);
    opened_ = true;

    treeapi::TreeNodes out;
    bool loaded = false;
    out.items = read_children(id, &loaded);
    // The stored listing is shown at once while a fresh one is requested. The root is therefore
    // reported as loading until a ChildrenRefresh record for it clears that in
    // handle_cloud_updates.
    if (auto service = cloud()) service->refresh_children(id, true);

    if (!is_backup_tree()) {
        std::optional<std::string> base;
        // A root that already has a place on disk uses it; otherwise a default path is proposed,
        // without creating anything. If there is no default name either, the path stays empty and
        // the root is sent without one.
        if (auto location = db->get_fs_location(id); location && location->is_top())
            base = location->path;
        if (!base) {
            auto name = default_base_name();
            auto account = tree_find_var(group(), ACCOUNT);
            if (name)
                base = default_base_path(home(), f.app_folder_name, account ? account->email : "",
                                         *name);
        }
        // Both values start out equal, because selsync_status_now detects a changed setting by
        // comparing them. The same holds for the two settings below.
        current_base_path_ = new_base_path_ = base.value_or("");
    }
    // A root with saved flags tells whether new children are to be downloaded. For one still
    // UNSYNCED there is nothing to read, so the answer is yes for the MAIN tree and no for others.
    if (root_flags != SyncFlag::UNSYNCED)
        current_download_new_children_ = any_flag(root_flags, SyncFlag::DOWNLOAD);
    else
        current_download_new_children_ = id == sync::node_id(SpecialNodeID::MAIN);
    new_download_new_children_ = current_download_new_children_;
    current_auto_sync_partial_ = new_auto_sync_partial_ = db->get_auto_sync_partial();

    auto& root = out.root;
    root.id = id;
    root.type = treeapi::NodeType::ROOT;
    root.title = root_title();
    root.is_external = false;
    if (!new_base_path_.empty()) root.sync_path = new_base_path_;
    root.is_loading = true;
    root.children_ids = nodes_->get_real_child_ids(id);
    root.curr_sync_option = root.sync_option = root_option();
    root.selsync_status = SelSyncStatus::NO_CHANGES;
    root.sync_status = shell_status(id);
    root.auto_sync_partial = current_auto_sync_partial_;
    root.download_new_children = current_download_new_children_;
    root.has_to_restore = nodes_->has_children_to_restore();
    co_return out;
}

Task<std::vector<Tree::TreeUpdate>> Tree::get_updates() {
    auto batch = co_await updates_.get_batch();
    co_return batch;
}

Task<std::vector<Tree::ItemNode>> Tree::browse(std::int64_t parent_id, bool wait_for_children) {
    auto service = cloud();
    // The refresh is requested before the stored children are read, so that a browse that has to
    // wait already has a listing on its way.
    if (service) service->refresh_children(parent_id, true);
    bool loaded = false;
    auto children = read_children(parent_id, &loaded);
    if (!loaded && wait_for_children) {
        auto& slot = children_loaded_[parent_id];
        if (!slot) slot = std::make_shared<async::Event>();
        // A copy of the shared pointer, since slot refers into the map: after the suspension the
        // map may have changed, while the copy keeps the event alive.
        auto event = slot;
        // Goes round once at most: after the wake-up either the children are loaded or the loop is
        // left.
        while (!loaded) {
            co_await event->wait();
            children = read_children(parent_id, &loaded);
            // A refresh that stored nothing (the folder is gone): no reason to wait again.
            if (!loaded) break;
        }
    }
    TreeUpdate update;
    for (const auto& item : children) update.add.push_back(static_cast<const treeapi::Node&>(item));
    Json parent = Json::object();
    parent["id"] = parent_id;
    parent["is_open"] = true;
    // A browse that didn't wait and found no listing returns an empty list and leaves the folder
    // marked as loading; the later ChildrenRefresh record clears the mark.
    parent["is_loading"] = !loaded;
    parent["children_ids"] = nodes_->get_real_child_ids(parent_id);
    update.update.push_back(std::move(parent));
    push(std::move(update), true);
    co_return children;
}

Task<bool> Tree::wait_for_children(std::int64_t parent_id, double timeout) {
    // Runs the browse as a separate task so that the time limit applies to it from outside. The
    // timeout is in seconds and may be fractional: 1.5 means 1500 ms.
    auto waiting = as_task_browse(self(), parent_id);
    auto ref = waiting.ref();
    bool done = co_await async::wait_for(
        ref, std::chrono::duration_cast<async::Duration>(std::chrono::duration<double>(timeout)));
    // After a timeout the browse is cancelled here, so it doesn't stay behind waiting for the
    // event.
    if (!done) ref.cancel();
    co_return done;
}

// Tells the view that the folder is closed and nothing more. Its children stay in nodes_, so
// choices made below it are still there to be saved.
Task<void> Tree::unbrowse(std::int64_t parent_id) {
    TreeUpdate update;
    Json parent = Json::object();
    parent["id"] = parent_id;
    parent["is_open"] = false;
    update.update.push_back(std::move(parent));
    push(std::move(update), true);
    co_return;
}

// ---- choices ----

Json Tree::node_update(std::int64_t node_id) {
    Json out = Json::object();
    out["id"] = node_id;
    auto pair = nodes_->get_sync_flags_pair(node_id);
    // For a node that isn't shown, the update holds the id alone and changes nothing in the view.
    if (!pair) return out;
    // A pending choice hides the saved one, so the option, the actions and the external mark below
    // all describe what a save would bring about.
    SyncFlag effective = pair->second.value_or(pair->first);
    auto location = nodes_->get_location(node_id);
    SyncOption option = node_id == f.tree_id ? root_option() : sync_option_of(effective);
    out["sync_option"] = api::encode(option);
    if (node_id != f.tree_id) {
        std::optional<CloudNodeChoice> choice = sync_db()->get_cl_node_choice(node_id);
        out["actions"] = api::encode(node_actions(node_id, option, choice));
        out["is_external"] = any_flag(effective, SyncFlag::EXT);
        out["sync_path"] = api::encode(location);
    }
    return out;
}

// Collects the root's summary values, which depend on the whole tree and therefore accompany
// nearly every change. Without with_path the sync_path key is left out, and the view keeps the
// path it has.
Json Tree::root_update(bool with_path) {
    Json out = Json::object();
    out["id"] = f.tree_id;
    out["sync_option"] = api::encode(root_option());
    out["selsync_status"] = api::encode(selsync_status_now());
    out["sync_status"] = api::encode(shell_status(f.tree_id));
    out["download_new_children"] = new_download_new_children_;
    out["auto_sync_partial"] = new_auto_sync_partial_;
    out["has_to_restore"] = nodes_->has_children_to_restore();
    if (with_path) out["sync_path"] = new_base_path_;
    return out;
}

void Tree::push_changes(const std::vector<ChangedChoice>& changed) {
    TreeUpdate update;
    std::set<std::int64_t> seen;
    for (const auto& change : changed) {
        // One entry per node is enough even if it is reported twice, because node_update reads the
        // final state from nodes_ and not from the change. The root is skipped here since
        // root_update covers it at the end.
        if (!seen.insert(change.node_id).second) continue;
        if (change.node_id == f.tree_id) continue;
        update.update.push_back(node_update(change.node_id));
    }
    update.update.push_back(root_update(true));
    push(std::move(update), true);
}

// Changes the pending choice only; nothing reaches the database or the disk before
// save_sync_options. SYNC becomes SYNCED in TWO_WAY mode, DOWNLOAD becomes DOWNLOAD in
// DOWNLOAD_ONLY mode, and UNSYNC becomes UNSYNCED.
Task<void> Tree::set_sync_option(std::int64_t node_id, SyncOption option) {
    SyncFlag flags = SyncFlag::UNSYNCED;
    if (option == SyncOption::SYNC)
        flags = SyncFlag::SYNCED;
    else if (option == SyncOption::DOWNLOAD)
        flags = SyncFlag::DOWNLOAD;
    SyncMode mode = option == SyncOption::SYNC || option == SyncOption::UNSYNC
                        ? SyncMode::TWO_WAY
                        : SyncMode::DOWNLOAD_ONLY;
    // nodes_ can only choose for nodes it knows, so an id the view hasn't listed is refused with
    // an error.
    if (!nodes_->contains(node_id)) {
        api::Error error;
        error.message = fmt::format("Node {} is not shown in this tree", node_id);
        api::raise(std::move(error));
    }
    push_changes(nodes_->set_synced(node_id, flags, mode));
    co_return;
}

Task<bool> Tree::get_download_new_root_children() {
    co_return new_download_new_children_;
}

Task<void> Tree::set_download_new_root_children(bool value) {
    // Held as a pending setting: it shows in the root's selsync_status as soon as it differs from
    // the current value, and takes effect with the next save.
    new_download_new_children_ = value;
    TreeUpdate update;
    update.update.push_back(root_update(false));
    push(std::move(update), true);
    co_return;
}

Task<bool> Tree::get_auto_sync_partial() {
    co_return new_auto_sync_partial_;
}

Task<void> Tree::set_auto_sync_partial(bool value) {
    new_auto_sync_partial_ = value;
    TreeUpdate update;
    update.update.push_back(root_update(false));
    push(std::move(update), true);
    co_return;
}

Tree::SelSyncStatus Tree::selsync_status_now() {
    // The order sets the priority, as just one status can be shown. With one folder newly synced
    // and another unsynced the answer is WILL_UNSYNC; changed settings are named only if no choice
    // is pending.
    if (nodes_->has_new_unsync_flags()) return SelSyncStatus::WILL_UNSYNC;
    if (nodes_->has_new_sync_flags()) return SelSyncStatus::WILL_SYNC_ONLY;
    if (new_base_path_ != current_base_path_ ||
        new_download_new_children_ != current_download_new_children_ ||
        new_auto_sync_partial_ != current_auto_sync_partial_)
        return SelSyncStatus::WILL_CHANGE_SETTINGS_ONLY;
    return SelSyncStatus::NO_CHANGES;
}

Task<Tree::SelSyncStatus> Tree::get_selsync_status() {
    co_return selsync_status_now();
}

// Tells which kinds of unsyncing a save would cause, without changing anything. External nodes
// that are themselves unsynced have their own flag; the other two come from searching the pending
// choices below the base root and below the external tops.
Task<std::map<Tree::SaveFlag, bool>> Tree::get_save_flags() {
    std::map<SaveFlag, bool> out{{SaveFlag::UNSYNC_IN_BASE, false},
                                 {SaveFlag::UNSYNC_EXT, false},
                                 {SaveFlag::UNSYNC_IN_EXT, false}};
    std::set<std::int64_t> ext_unsynced;
    for (const auto& entry : nodes_->get_ext_unsynced_sync_flags())
        ext_unsynced.insert(entry.node_id);
    out[SaveFlag::UNSYNC_EXT] = !ext_unsynced.empty();
    auto search = [&](std::vector<PendingChoice> start) {
        std::deque<PendingChoice> queue(start.begin(), start.end());
        while (!queue.empty()) {
            auto entry = std::move(queue.front());
            queue.pop_front();
            // Already counted under UNSYNC_EXT, so neither this node nor anything below it may
            // raise a second flag.
            if (ext_unsynced.contains(entry.node_id)) continue;
            if (entry.new_sync_flags == SyncFlag::UNSYNCED) return true;
            // Children can differ from their parent only if it has no new flags or its new flags
            // contain PEG. Any other choice covers the whole subtree, so there is nothing more to
            // find below it.
            if (!entry.new_sync_flags || any_flag(*entry.new_sync_flags, SyncFlag::PEG))
                for (auto& child : nodes_->get_child_new_sync_flags(entry.node_id))
                    queue.push_back(std::move(child));
        }
        return false;
    };
    out[SaveFlag::UNSYNC_IN_BASE] = search(nodes_->get_child_new_sync_flags(f.tree_id));
    std::vector<PendingChoice> ext_tops;
    // Asking with no parent yields the topmost pending entries, the tree's own root among them. It
    // is dropped because the search above has covered it: of the root and external node 42, only
    // 42 remains.
    for (auto& top : nodes_->get_child_new_sync_flags(std::nullopt))
        if (top.node_id != f.tree_id) ext_tops.push_back(std::move(top));
    out[SaveFlag::UNSYNC_IN_EXT] = search(std::move(ext_tops));
    co_return out;
}

void Tree::make_base_folder() {
    stdfs::path base(new_base_path_);
    // Collected before the folders are created, since afterwards all of them would exist. With
    // only "/home/al" present, a base of "/home/al/App/x" gives "/home/al/App/x" and then
    // "/home/al/App".
    std::vector<stdfs::path> missing;
    for (auto p = base; !p.empty() && !stdfs::exists(p); p = p.parent_path()) {
        missing.push_back(p);
        // The parent of "/" is "/" itself, so without this stop the loop could not end there.
        if (p == p.parent_path()) break;
    }
    stdfs::create_directories(base);
    // The base folder and its new ancestors are the user's now, not placeholders.
    for (const auto& p : missing) std::erase(placeholders_, p.string());
}

Task<void> Tree::save_sync_options() {
    // The save gives control back to the loop while it runs, so a second call can arrive in the
    // middle. It is refused rather than mixed into the same walk.
    if (saving_) {
        api::Error error;
        error.message = "The choices are being saved already";
        api::raise(std::move(error));
    }
    saving_ = true;
    // Clears the flag on every way out, exceptions and cancellation included; otherwise a failed
    // save would block later ones for good.
    struct Saving {
        bool& flag;
        ~Saving() { flag = false; }
    } saving{saving_};
    auto db = sync_db();
    const std::int64_t root = f.tree_id;
    // A tree that is saved always gets a pegged root, which lets its children have choices of
    // their own. DOWNLOAD is added if new children are to be downloaded.
    SyncFlag root_flags = SyncFlag::PEGGED;
    if (new_download_new_children_) root_flags = root_flags | SyncFlag::DOWNLOAD;
    nodes_->choose(root, root_flags);

    db->set_auto_sync_partial(new_auto_sync_partial_);
    current_auto_sync_partial_ = new_auto_sync_partial_;

    // Starts with the topmost pending choices and then the external nodes being unsynced. The walk
    // works downwards from these.
    std::deque<PendingChoice> queue;
    for (auto& entry : nodes_->get_child_new_sync_flags(std::nullopt))
        queue.push_back(std::move(entry));
    for (auto& entry : nodes_->get_ext_unsynced_sync_flags()) queue.push_back(std::move(entry));

    TreeUpdate statuses;
    std::set<std::int64_t> saved;
    // One transaction for the whole save, given back to the loop in steps: a choice for a large
    // folder reaches every item below it, shown or not. Other loop code that writes meanwhile
    // writes into the same transaction, so it is always committed, never rolled back.
    const auto step = std::chrono::milliseconds(tree_seconds_to_ms(SAVE_STEP_SECONDS));
    db->begin();
    std::exception_ptr error;
    try {
        auto step_start = std::chrono::steady_clock::now();
        while (!queue.empty()) {
            auto entry = std::move(queue.front());
            queue.pop_front();
            // The first choice met for a node wins, so one it inherits later from a parent doesn't
            // overwrite its own. The order of the two tests matters: an entry without new flags is
            // not recorded as saved, and a later entry for the same node can still be written.
            if (entry.new_sync_flags && saved.insert(entry.node_id).second) {
                db->save_node_choice(entry.node_id,
                                     SyncChoice{entry.new_sync_flags, entry.new_location});
                // The database takes the choice for any node, but only shown ones are updated in
                // nodes_ and reported to the view.
                if (nodes_->contains(entry.node_id)) {
                    nodes_->set_current_sync_flags(entry.node_id, *entry.new_sync_flags,
                                                   entry.new_location);
                    Json status = Json::object();
                    status["id"] = entry.node_id;
                    status["curr_sync_option"] = api::encode(sync_option_of(*entry.new_sync_flags));
                    status["sync_status"] = api::encode(shell_status(entry.node_id));
                    statuses.update.push_back(std::move(status));
                }
            }
            // The folder's children may have separate choices, so only those with something
            // pending are followed, as nodes_ lists them.
            if (!entry.new_sync_flags || any_flag(*entry.new_sync_flags, SyncFlag::PEG)) {
                for (auto& child : nodes_->get_child_new_sync_flags(entry.node_id))
                    queue.push_back(std::move(child));
            } else {
                // The choice holds for the whole subtree, so it is passed to every child in the
                // database, shown or not. EXT and the location belong to the top alone: if node 12
                // is put in an external place, its children 13 and 14 inherit its flags without
                // EXT and with no location.
                SyncFlag inherited = *entry.new_sync_flags & ~SyncFlag::EXT;
                for (std::int64_t child : db->get_all_cl_child_node_ids(entry.node_id))
                    queue.push_back({child, inherited, std::nullopt});
            }
            // The time is checked after each entry, and the clock restarts after the pause, so
            // time spent by other tasks doesn't count towards the next step.
            if (std::chrono::steady_clock::now() - step_start >= step) {
                co_await async::yield_now();
                step_start = std::chrono::steady_clock::now();
            }
        }
    } catch (...) {
        error = std::current_exception();
    }
    // Reached with or without an error. What was written before a failure stays in the database,
    // and the exception goes on only after the transaction is closed.
    db->commit();
    if (error) std::rethrow_exception(error);

    auto system = tree_find_var(group(), SYSTEM);
    // Saving resumes a paused system, since the choices just made could not be carried out
    // otherwise.
    if (system && system->is_paused()) co_await system->set_paused(false);

    auto sup = supervisor();
    if (!is_backup_tree() && !new_base_path_.empty()) {
        auto root_fs = db->get_fs_location(root);
        // A root without a place on disk is set up for the first time: the folder is made and the
        // supervisor is told about it. One that has a place is moved, and only if the path has
        // changed.
        if (!root_fs) {
            make_base_folder();
            cleanup_placeholders();
            if (sup) sup->setup_tree(root, new_base_path_, new_download_new_children_);
        } else if (new_base_path_ != current_base_path_) {
            if (sup) sup->move_tree(root, new_base_path_);
        }
    }
    // Set only now, because the test for a move above needs the old path. The root_update below
    // then finds these settings equal and no longer reports them as changed.
    current_base_path_ = new_base_path_;
    current_download_new_children_ = new_download_new_children_;
    if (sup)
        sup->apply_choices();
    else
        log::warning("No supervisor to apply the saved choices of tree {}", root);

    statuses.update.push_back(root_update(true));
    push(std::move(statuses), true);
}

Task<void> Tree::reset_sync_options() {
    // nodes_ drops its pending choices and reports the nodes affected with the values they return
    // to. The settings follow, and all of it precedes root_update so that the status sent
    // describes the restored state.
    auto reported = nodes_->reset();
    new_base_path_ = current_base_path_;
    new_download_new_children_ = current_download_new_children_;
    new_auto_sync_partial_ = current_auto_sync_partial_;
    TreeUpdate update;
    for (const auto& change : reported) {
        if (change.node_id == f.tree_id) continue;
        Json changed = Json::object();
        changed["id"] = change.node_id;
        changed["sync_option"] = api::encode(change.option);
        changed["is_external"] = change.location.has_value();
        changed["sync_path"] = api::encode(change.location);
        update.update.push_back(std::move(changed));
    }
    update.update.push_back(root_update(true));
    push(std::move(update), true);
    co_return;
}

// ---- locations ----

std::vector<std::string> Tree::other_base_paths(bool skip_own) {
    std::vector<std::string> out;
    // The system's list and the account's own roots are simply joined, so a path may occur twice;
    // for the overlap check that makes no difference.
    if (auto system = tree_find_var(group(), SYSTEM)) out = system->get_base_paths();
    // This account's own roots, whatever the system's list knows.
    for (const auto& root : sync_db()->get_synced_roots()) out.push_back(root.fs_name);
    // The own path is taken out only if the root really has a place on disk. Before that,
    // current_base_path_ is just a proposal, and an equal path in the list belongs to another
    // root, which must still count.
    if (skip_own && sync_db()->get_fs_location(f.tree_id))
        std::erase_if(out, [&](const std::string& p) {
            return tree_normal(p) == tree_normal(current_base_path_);
        });
    return out;
}

// Answers by throwing or not, and changes nothing. Folders that contain a synced location pass
// this check, as contained_too is false here: with a base of "/data/Drive", "/data" is accepted
// and "/data/Drive/x" is not.
Task<void> Tree::check_overlapping_path(std::string path) {
    // The account's own folder counts too: a location inside it is as taken as one inside
    // another account's, and would only be refused later by the sync itself.
    check_sync_location(path, other_base_paths(false), home(), std::nullopt, false);
    co_return;
}

// Choosing the present base folder again is no overlap with itself, hence the list without the own
// path. The new path is only pending until save_sync_options sets up or moves the root.
Task<void> Tree::set_base_path(std::string new_location) {
    check_sync_location(new_location, other_base_paths(true), home());
    new_base_path_ = tree_normal(new_location);
    TreeUpdate update;
    update.update.push_back(root_update(true));
    push(std::move(update), true);
    co_return;
}

Task<void> Tree::choose_base_path(std::string title) {
    // The dialog is to open in the proposed folder, so that folder is created first. Those made
    // for this purpose are recorded as placeholders, and cleanup_placeholders removes the ones
    // that stay empty.
    stdfs::path base(new_base_path_);
    std::vector<std::string> created;
    for (auto p = base; !p.empty() && !stdfs::exists(p); p = p.parent_path()) {
        created.push_back(p.string());
        if (p == p.parent_path()) break;
    }
    stdfs::create_directories(base);
    // Oldest first, so that clean-up visits the deepest first.
    placeholders_.insert(placeholders_.end(), created.rbegin(), created.rend());
    auto chosen = co_await api::desktopapi::choose_dir(title, new_base_path_);
    // If the user cancels, the base path stays as it was, and the placeholders wait for the next
    // clean-up.
    if (!chosen) co_return;
    co_await set_base_path(*chosen);
}

// With merge the given folder itself becomes the node's folder; otherwise the node gets a folder
// of its own inside it. For a node called "Photos" and the location "/data/", merge gives "/data"
// and the other case "/data/Photos".
std::string Tree::target_path_for(std::int64_t node_id, const std::string& location, bool merge) {
    if (merge) return tree_normal(location);
    auto choice = sync_db()->get_cl_node_choice(node_id);
    if (!choice) {
        api::Error error;
        error.message = fmt::format("Node {} is not known", node_id);
        api::raise(std::move(error));
    }
    // The cloud service may use another name on disk than in the cloud; without a service the
    // cloud name is taken. Either way it is sanitised for the target folder, so it stays a single
    // path component.
    std::string name = cloud() ? cloud()->get_local_name(choice->as_CloudItem()) : choice->cl_name;
    name = fs::impl().sanitize_name(name, location);
    return (stdfs::path(tree_normal(location)) / name).string();
}

Task<void> Tree::do_sync_to_location(std::int64_t node_id, std::string location, bool merge,
                                     std::optional<SyncMode> mode) {
    // TWO_WAY and a missing mode both end as SYNCED; the mode itself is still passed on to nodes_.
    SyncFlag flags = SyncFlag::SYNCED;
    if (mode == SyncMode::UPLOAD_ONLY)
        flags = SyncFlag::UPLOAD;
    else if (mode == SyncMode::DOWNLOAD_ONLY)
        flags = SyncFlag::DOWNLOAD;
    // The check applies to the final folder, not to the one the user picked. The picked folder may
    // hold other things, while the target must not overlap an existing base.
    std::string target = target_path_for(node_id, location, merge);
    check_sync_location(target, other_base_paths(false), home());
    // The node's own present location may be moved elsewhere; any other base folder may not.
    push_changes(nodes_->set_synced_to_location(node_id, target, flags, mode));
    // Takes effect at once, unlike set_sync_option. The save covers the whole tree, so any other
    // choices pending at this time are written too.
    co_await save_sync_options();
}

Task<void> Tree::sync_to_location(std::int64_t node_id, std::string location, bool merge,
                                  SyncMode mode) {
    co_await do_sync_to_location(node_id, std::move(location), merge, mode);
}

Task<void> Tree::sync_to_location_without_mode(std::int64_t node_id, std::string location,
                                               bool merge) {
    co_await do_sync_to_location(node_id, std::move(location), merge, std::nullopt);
}

Task<void> Tree::sync_from_location(std::int64_t parent_id, std::string location, SyncMode mode) {
    check_sync_location(location, other_base_paths(false), home());
    // Only UPLOAD_ONLY is expressed as flags; for the other modes the supervisor gets none.
    std::optional<SyncFlag> flags;
    if (mode == SyncMode::UPLOAD_ONLY) flags = SyncFlag::UPLOAD;
    auto sup = supervisor();
    if (!sup) throw TreeNotImplemented("Syncing a local folder needs a running account");
    sup->sync_new_tree(parent_id, tree_normal(location), flags);
    co_return;
}

// ---- restore marks ----

Task<void> Tree::set_restore_option(std::int64_t node_id, bool to_restore) {
    TreeUpdate update;
    // One call can change several nodes, and each comes back with its new mark. An unset mark is
    // sent as false, and the root's has_to_restore goes along at the end.
    for (const auto& mark : nodes_->set_restore(node_id, to_restore)) {
        if (mark.node_id == f.tree_id) continue;
        Json changed = Json::object();
        changed["id"] = mark.node_id;
        changed["to_restore"] = mark.to_restore.value_or(false);
        update.update.push_back(std::move(changed));
    }
    update.update.push_back(root_update(false));
    push(std::move(update), true);
    co_return;
}

Task<void> Tree::reset_restore_options() {
    TreeUpdate update;
    // Unlike the unsaved sync choices, these marks are cleared by this call alone;
    // reset_sync_options doesn't ask for it.
    for (const auto& mark : nodes_->reset_restore()) {
        if (mark.node_id == f.tree_id) continue;
        Json changed = Json::object();
        changed["id"] = mark.node_id;
        changed["to_restore"] = false;
        update.update.push_back(std::move(changed));
    }
    update.update.push_back(root_update(false));
    push(std::move(update), true);
    co_return;
}

// ---- actions ----

std::vector<Tree::NodeAction> Tree::node_actions(std::int64_t node_id, SyncOption option,
                                                 const std::optional<CloudNodeChoice>& choice) {
    std::vector<NodeAction> out;
    // The STARRED tree offers no sync actions, only those for creating, sharing and opening.
    if (f.tree_id != sync::node_id(SpecialNodeID::STARRED)) {
        if (nodes_->get_location(node_id)) out.push_back(NodeAction::CHANGE_LOCATION);
        // Offers what would change the state: the two ways of syncing for a node that gets nothing
        // from the cloud at present, and unsyncing for the rest.
        if (option == SyncOption::UNSYNC || option == SyncOption::UPLOAD) {
            out.push_back(NodeAction::ONE_WAY_SYNC);
            out.push_back(NodeAction::TWO_WAY_SYNC);
        } else {
            out.push_back(NodeAction::UNSYNC);
        }
    }
    if (choice && choice->is_folder()) out.push_back(NodeAction::CREATE_FILE);
    if (choice) {
        auto service = cloud();
        if (service && service->is_shareable(f.tree_id, choice->as_CloudNode())) {
            out.push_back(NodeAction::SHARE);
            // Items directly under TEAM can be shared but offer no link.
            if (choice->parent_id != sync::node_id(SpecialNodeID::TEAM))
                out.push_back(NodeAction::GET_LINK);
        }
    }
    if (option != SyncOption::UNSYNC) {
        auto sup = supervisor();
        // Opening locally needs a live path at this moment. A node just chosen for syncing doesn't
        // have this action until its path exists.
        if (sup && sup->get_live_path(node_id)) out.push_back(NodeAction::OPEN_LOCAL);
    }
    out.push_back(NodeAction::OPEN_CLOUD);
    return out;
}

// Answers that the action was not handled, which sends do_action on to its table.
Task<bool> Tree::do_provider_action(std::int64_t, NodeAction) {
    co_return false;
}

// Maps actions to functions that take the tree as a shared pointer. CREATE_FILE and GET_LINK can
// appear among a node's actions but have no entry here, so do_action answers them with an error
// unless do_provider_action takes them.
const std::map<Tree::NodeAction, Tree::Handler>& Tree::action_handlers() {
    static const std::map<NodeAction, Handler> handlers = {
        {NodeAction::ONE_WAY_SYNC, &Tree::act_one_way},
        {NodeAction::TWO_WAY_SYNC, &Tree::act_two_way},
        {NodeAction::UNSYNC, &Tree::act_unsync},
        {NodeAction::SHARE, &Tree::act_share},
        {NodeAction::OPEN_LOCAL, &Tree::act_open_local},
        {NodeAction::OPEN_CLOUD, &Tree::act_open_cloud},
        {NodeAction::DEFAULT, &Tree::act_default},
        {NodeAction::CHANGE_LOCATION, &Tree::act_change_location},
    };
    return handlers;
}

Task<void> Tree::do_action(std::int64_t node_id, NodeAction action) {
    // Keeps the tree alive while the handler waits, for instance for a dialog the user leaves
    // open.
    auto me = self();
    if (co_await do_provider_action(node_id, action)) co_return;
    const auto& handlers = action_handlers();
    auto it = handlers.find(action);
    if (it == handlers.end()) {
        api::Error error;
        error.message = fmt::format("The action {} is not available here", to_text(action));
        api::raise(std::move(error));
    }
    co_await it->second(me, node_id);
}

// Chooses and saves in one go. As with the next two handlers, the save includes whatever else is
// pending in the tree.
Task<void> Tree::act_one_way(std::shared_ptr<Tree> self, std::int64_t node_id) {
    co_await self->set_sync_option(node_id, SyncOption::DOWNLOAD);
    co_await self->save_sync_options();
}

Task<void> Tree::act_two_way(std::shared_ptr<Tree> self, std::int64_t node_id) {
    co_await self->set_sync_option(node_id, SyncOption::SYNC);
    co_await self->save_sync_options();
}

Task<void> Tree::act_unsync(std::shared_ptr<Tree> self, std::int64_t node_id) {
    co_await self->set_sync_option(node_id, SyncOption::UNSYNC);
    co_await self->save_sync_options();
}

Task<void> Tree::act_share(std::shared_ptr<Tree>, std::int64_t node_id) {
    // The share dialog belongs to the sharing feature, which is not in this version.
    throw TreeNotImplemented(
        fmt::format("Sharing node {} is not available in this version", node_id));
    // Not reached, but a function needs a co_return or co_await to be a coroutine; with it the
    // exception ends up in the task instead of leaving the plain call.
    co_return;
}

Task<void> Tree::act_open_local(std::shared_ptr<Tree> self, std::int64_t node_id) {
    auto sup = self->supervisor();
    auto path = sup ? sup->get_live_path(node_id) : std::nullopt;
    // A missing supervisor and a node without a live path end the same way: a warning and no error
    // for the user.
    if (!path) {
        log::warning("No path for {}: it's not yet synced", node_id);
        co_return;
    }
    co_await api::desktopapi::select_file(*path, true);
}

Task<void> Tree::act_open_cloud(std::shared_ptr<Tree> self, std::int64_t node_id) {
    auto choice = self->sync_db()->get_cl_node_choice(node_id);
    auto service = self->cloud();
    if (!choice || !service) co_return;
    auto url = co_await service->get_url_for(choice->cl_id);
    co_await api::desktopapi::open_url(url);
}

Task<void> Tree::act_default(std::shared_ptr<Tree> self, std::int64_t node_id) {
    auto pair = self->nodes_->get_sync_flags_pair(node_id);
    // Decides by the saved flags, not the pending ones. An unsynced node starts syncing both ways,
    // and a synced or unknown one is opened on disk.
    if (pair && sync_option_of(pair->first) == SyncOption::UNSYNC)
        co_await act_two_way(self, node_id);
    else
        co_await act_open_local(self, node_id);
}

Task<void> Tree::act_change_location(std::shared_ptr<Tree> self, std::int64_t node_id) {
    auto location = self->nodes_->get_location(node_id);
    // The dialog opens in the folder that holds the present location. For "/data/Photos" that is
    // "/data": choosing "/data" again changes nothing, and choosing "/mnt" leads to a folder below
    // "/mnt" named after the node.
    std::string start = location ? stdfs::path(*location).parent_path().string() : self->home();
    auto chosen = co_await api::desktopapi::choose_dir("Choose location to move to", start);
    if (!chosen || (location && tree_normal(*chosen) ==
                                    tree_normal(stdfs::path(*location).parent_path().string())))
        co_return;
    co_await self->sync_to_location_without_mode(node_id, *chosen, false);
}

Task<Json> Tree::get_link_sharing_info(std::int64_t) {
    throw TreeNotImplemented("Link sharing is not available for this cloud");
    co_return Json();
}

Task<void> Tree::create_file(std::int64_t, std::string, std::string) {
    throw TreeNotImplemented("Creating files is not available for this cloud");
    co_return;
}

// ---- the end ----

void Tree::cleanup_placeholders() {
    // Goes backwards because the list holds parents before their children: a parent can only
    // become empty after the folders inside it are gone.
    for (auto it = placeholders_.rbegin(); it != placeholders_.rend();) {
        const std::string& path = *it;
        std::error_code ec;
        bool gone = !stdfs::exists(path, ec);
        // Only a truly empty folder goes: a file of the user's, even one the ignore rules skip,
        // keeps its folder.
        if (!gone && stdfs::is_directory(path, ec) && stdfs::is_empty(path, ec) && !ec)
            gone = stdfs::remove(path, ec);
        if (gone) {
            // Erasing through a reverse iterator takes two conversions: the base of the next
            // position is the element itself, and the iterator that erase returns, reversed again,
            // points to the element before it.
            it = decltype(it)(placeholders_.erase(std::next(it).base()));
        } else {
            // A folder that is in use stays on the list and is tried again at the next clean-up.
            ++it;
        }
    }
}

Task<void> Tree::close() {
    if (closed_) co_return;
    // Set before anything else, so that a second call returns at once and the followers ignore
    // records from here on. The clean-up at the end of _do may still run later, which does no harm
    // as removed folders have left the list.
    closed_ = true;
    task().cancel();
    cleanup_placeholders();
    nodes_->close();
}

}  // namespace orvane::sync
