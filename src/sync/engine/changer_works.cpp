#include "sync/engine/changer_works.h"

#include "sync/engine/supervisor.h"
#include "sync/engine/syncer.h"
#include "sync/engine/vars.h"
#include "sync/engine/work_templates.h"
#include "utils/log.h"

namespace orvane::sync {

std::optional<async::TaskRef> ChangeSyncedItem::new_op(Operation op) {
    if (auto* syncer = dynamic_cast<Syncer*>(&group()); syncer && syncer->is_paused())
        return std::nullopt;
    const bool accepted = is_dir() ? accepted_by_dir(op) : accepted_by_file(op);
    if (!accepted) {
        log::warning("Operation not yet implemented: {}", op_repr(op));
        return std::nullopt;
    }
    return group().run([&] { return _handle_op(op); });
}

std::optional<async::TaskRef> ChangeSyncedItem::_handle_op(const Operation& op) {
    log::info("{} has no handler for {}", repr(), op_repr(op));
    return std::nullopt;
}

bool ChangeSyncedItem::has_running_op(std::string_view op_class) const {
    auto task = subs().get_by(std::string(own_op_key()), std::string(op_class));
    return task && !task->done();
}

int ChangeSyncedItem::depth() const {
    int depth = 0;
    for (auto w = parent(); w; w = w->parent()) {
        if (!dynamic_cast<ChangeSyncedItem*>(w.get())) break;
        ++depth;
    }
    return depth;
}

void ChangeSyncedItem::_finish() {
    finished_ = true;
    // A halted syncer has let go of its supervisor already.
    if (group().has_var(SUPERVISOR)) var(SUPERVISOR)->finish_work(*this);
}

std::optional<std::int64_t> ChangeSyncedDir::get_moved_synced_id(const std::string& name) const {
    auto task = subs().get_by("name", name);
    if (!task) return std::nullopt;
    auto move = std::dynamic_pointer_cast<MoveCloudItem>(Work::of_task(*task));
    if (!move) return std::nullopt;
    return move->synced_id();
}

void ChangeSyncedDir::_on_subtree_prompt(bool raised, bool flag_was_set) {
    if (!raised && !flag_was_set) return;
    if (group().has_var(SUPERVISOR)) var(SUPERVISOR)->emit_backup_status_changed_evt(synced_id());
}

}  // namespace orvane::sync
