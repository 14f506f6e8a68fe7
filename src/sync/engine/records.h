#pragma once
// What the syncer system publishes on its hub (syncers coming and going, the global paused and
// online flags) and what a syncer publishes on its own (its state changes).

#include <memory>

#include "sync/engine/syncer_state.h"
#include "sync/framework/hub.h"

namespace orvane::sync {

class Syncer;

// A syncer was built and registered.
struct SyncerAdded : HubRecord {
    explicit SyncerAdded(std::shared_ptr<Syncer> s) : syncer(std::move(s)) {}
    std::shared_ptr<Syncer> syncer;
};

// A syncer finished booting (a normal start or a completed set-up).
struct SyncerBooted : HubRecord {
    explicit SyncerBooted(std::shared_ptr<Syncer> s) : syncer(std::move(s)) {}
    std::shared_ptr<Syncer> syncer;
};

// A syncer was halted and removed.
struct SyncerRemoved : HubRecord {
    explicit SyncerRemoved(std::shared_ptr<Syncer> s) : syncer(std::move(s)) {}
    std::shared_ptr<Syncer> syncer;
};

// A headless account set-up completed.
struct HeadlessAccountAdded : HubRecord {};

struct PausedUpdate : HubRecord {
    explicit PausedUpdate(bool p) : paused(p) {}
    bool paused;
};

struct NetworkUpdate : HubRecord {
    explicit NetworkUpdate(bool online) : is_online(online) {}
    bool is_online;
};

// On the syncer's own hub.
struct SyncerStateChanged : HubRecord {
    SyncerStateChanged(SyncerState o, SyncerState n) : old_state(o), new_state(n) {}
    SyncerState old_state;
    SyncerState new_state;
};

}  // namespace orvane::sync
