#include "sync/engine/local_events.h"

#include <optional>
#include <utility>

#include "fs/fs_impl.h"
#include "sync/db/sync_db.h"
#include "sync/engine/changer_works.h"
#include "sync/engine/file_system.h"
#include "sync/engine/local_values.h"
#include "sync/engine/operations.h"
#include "sync/engine/prompts.h"
#include "sync/engine/supervisor.h"
#include "utils/log.h"

namespace orvane::sync {

namespace {

// "a/b/c" → ("a/b", "c"); "c" → ("", "c").
std::pair<std::string, std::string> local_events_split(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {"", path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

std::string local_events_join(const std::string& origin, const std::string& path) {
    if (path.empty() || path == ".") return origin;
    if (!origin.empty() && origin.back() == '/') return origin + path;
    return origin + "/" + path;
}

// The very file we recorded (same inode, size and time to the millisecond): a download of ours
// renamed into place comes back as an event, and is nothing new.
bool is_recorded_file(const FSItem& stored, const fs::FileInfo& info) {
    return !stored.fs_ino.empty() && stored.fs_ino == info.node_id && same_local_values(stored, info);
}

void local_events_give(Supervisor& supervisor, std::int64_t node_id, Operation op) {
    if (auto work = supervisor.get_changer_work(node_id)) work->new_op(std::move(op));
}

}  // namespace

async::Task<void> HandleFSEvents::_do() {
    for (;;) {
        auto service = fs();
        fs::FSEvent event = co_await service->get_pending_event();
        handle_event(event);
    }
}

void HandleFSEvents::handle_event(const fs::FSEvent& event) {
    if (!fs()->is_watched(event.origin)) return;
    auto root = sync_db()->get_synced_root(event.origin);
    if (!root) return;
    log::debug("Local event {} {} {}", to_text(event.type), ::orvane::repr(event.path),
               event.file_info ? ::orvane::repr(*event.file_info) : std::string("None"));
    switch (event.type) {
        case fs::FSEventType::ADD:
            if (event.path) _on_add(event, root->node_id);
            return;
        case fs::FSEventType::MODIFY:
            if (event.path) _on_modify(event, root->node_id);
            return;
        case fs::FSEventType::DELETE:
            if (event.path) _on_delete(event, root->node_id);
            return;
        case fs::FSEventType::RELOCATE:
            _on_relocate(event, root->node_id);
            return;
    }
    log::error("Event type not yet implemented: {}", ::orvane::repr(to_text(event.type)));
}

void HandleFSEvents::_on_add(const fs::FSEvent& event, std::int64_t root_id) {
    const auto& path = *event.path;
    const auto [parent_path, name] = local_events_split(path);
    if (fs::impl().is_excluded(name)) return;
    auto sup = supervisor();
    auto db = sync_db();
    const auto parent_id = sup->get_synced_id(root_id, parent_path);
    const std::string full_path = local_events_join(event.origin, path);

    if (event.file_info) {
        if (event.file_info->type == fs::FileType::UNKNOWN) return;
        if (auto moved = sup->del_tracker().reclaim(name, *event.file_info)) {
            if (parent_id) {
                local_events_give(*sup, *parent_id, LocalMove{.name = name, .moved_id = *moved});
                return;
            }
            if (sup->is_ignored(full_path, event.file_info->is_dir())) {
                local_events_give(*sup, *moved, LocalIgnore{});
                return;
            }
            // Moved into a folder that is not synced yet: nothing can move in the cloud now. The
            // old folder is looked at again at once, so that the item's entry does not linger
            // there (keeping the cloud copy at the old place) until the next start.
            if (auto old = db->get_fs_location(*moved); old && old->parent_id)
                local_events_give(*sup, *old->parent_id, LocalRefresh{});
        }
    }
    if (!parent_id) return;

    auto child = sup->get_child_id(*parent_id, name);
    if (auto item = child ? db->get_synced_item(*child) : std::nullopt) {
        // The item was replaced in place (saved through a temporary file, say): the same kind
        // of item is a change of the stored one, not a new one.
        auto info = fs::impl().get_file_info(full_path);
        auto stored_type = db->get_fs_type(*child);
        if (info && stored_type && to_text(info->type) == *stored_type) {
            if (info->is_dir())
                local_events_give(*sup, *child, LocalRefresh{});
            else if (!is_recorded_file(*item, *info))
                local_events_give(*sup, *child, LocalModify{});
        }
        return;
    }
    local_events_give(*sup, *parent_id, LocalAdd{.name = name, .consider_move = true, .from_refresh = false});
}

void HandleFSEvents::_on_modify(const fs::FSEvent& event, std::int64_t root_id) {
    const auto& path = *event.path;
    const auto [parent_path, name] = local_events_split(path);
    auto sup = supervisor();
    auto db = sync_db();
    const auto parent_id = sup->get_synced_id(root_id, parent_path);
    if (!parent_id) return;
    // A file written while its move is carried out is the moved item, not a new one.
    auto child = sup->get_child_id(*parent_id, name);
    auto synced = child ? db->get_synced_fs_node(*child) : std::nullopt;
    if (!synced) {
        // Writes to a file that is never synced (our own partial downloads among them).
        if (fs::impl().is_excluded(name)) return;
        const bool is_dir = event.file_info && event.file_info->is_dir();
        if (!sup->is_ignored(local_events_join(event.origin, path), is_dir))
            local_events_give(*sup, *parent_id, LocalAdd{.name = name, .consider_move = true, .from_refresh = false});
        return;
    }
    if (synced->fs_type != to_text(fs::FileType::REG)) return;
    local_events_give(*sup, *child, LocalModify{});
}

void HandleFSEvents::_on_delete(const fs::FSEvent& event, std::int64_t root_id) {
    const auto& path = *event.path;
    auto sup = supervisor();
    auto db = sync_db();
    const bool is_root = path == ".";
    if (is_root) {
        if (ignored_origin_deletes_.erase(event.origin)) return;
        // The user deleted the root folder itself: carried out like any deletion, not paused.
        sup->delete_tree(event.origin);
    }
    const auto node_id = is_root ? std::optional<std::int64_t>(root_id)
                                 : sup->get_synced_id(root_id, path);
    auto synced = node_id ? db->get_synced_item(*node_id) : std::nullopt;
    const auto [parent_path, event_name] = local_events_split(path);
    const std::string name = synced ? synced->cl_name : event_name;
    if (!is_root) {
        if (auto parent_id = sup->get_synced_id(root_id, parent_path))
            if (auto parent = sup->get_changer_work(*parent_id)) parent->clear_child_prompts(name);
    }
    if (!synced) return;
    local_events_give(*sup, *node_id, LocalDelete{.file_info = event.file_info, .missing_file = false});
}

void HandleFSEvents::_on_relocate(const fs::FSEvent& event, std::int64_t root_id) {
    if (!event.path) return;  // gone: the service has paused the tree already
    auto sup = supervisor();
    if (*event.path == event.origin) {
        auto info = fs::impl().get_file_info(event.origin);
        if (!info || !info->is_dir()) return;
        local_events_give(*sup, root_id, TopMount{});
        const std::string origin = event.origin;
        sup->remove_prompt<MissingOriginInfoPrompt>(
            [&](const MissingOriginInfoPrompt& p) { return p.f.origin_path == origin; });
        return;
    }
    sup->move_tree(root_id, event.origin, *event.path);
}

}  // namespace orvane::sync
