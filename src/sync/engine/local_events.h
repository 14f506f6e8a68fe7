#pragma once
// HandleFSEvents: the local event handler. A service work that takes the file-system service's
// events in order and turns each into an operation on the changer work of the item it concerns
// (or of its parent). The sync database says what the item was; the disk says what it is now;
// a DELETE followed by an ADD of the same item (same device/inode, or same name, type, size and
// time across file systems) is recognised as a move through the supervisor's deletion tracker.
//
// An event for a root that is not watched, or below a folder that is not synced, is dropped: the
// next refresh of the folder finds whatever mattered. A failing event is not retried; the work's
// recovery backs off and the handler goes on with the next one.

#include <cstdint>
#include <set>
#include <string>

#include "async/task.h"
#include "fs/events.h"
#include "sync/engine/file_work.h"

namespace orvane::sync {

class HandleFSEvents : public FileWork {
  public:
    ORVANE_WORK_TEMPLATE(HandleFSEvents)
    struct Fields {};
    explicit HandleFSEvents(Fields) {}

    // The next deletion event of that root folder itself is the engine's own doing (it replaced
    // the folder) and is ignored once.
    void ignore_origin_delete(const std::string& path) { ignored_origin_deletes_.insert(path); }

    // Interprets one event (the body's step; public for the tests of each kind).
    void handle_event(const fs::FSEvent& event);

  protected:
    async::Task<void> _do() override;

    virtual void _on_add(const fs::FSEvent& event, std::int64_t root_id);
    virtual void _on_modify(const fs::FSEvent& event, std::int64_t root_id);
    virtual void _on_delete(const fs::FSEvent& event, std::int64_t root_id);
    virtual void _on_relocate(const fs::FSEvent& event, std::int64_t root_id);

  private:
    std::set<std::string> ignored_origin_deletes_;
};

}  // namespace orvane::sync
