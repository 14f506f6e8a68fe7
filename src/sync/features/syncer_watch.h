#pragma once
// What every system-level feature does first: follow each syncer that exists now and each one
// added later, and stop following the ones removed. A feature registers one watcher task per
// syncer among its sub-tasks under the account id, so the removal finds it again.

#include <functional>
#include <memory>
#include <string>

#include "async/task.h"
#include "sync/framework/work.h"

namespace orvane::sync {

class Syncer;
class SyncerSystem;

using SyncerWatcher = std::function<async::Task<void>(std::shared_ptr<Syncer>)>;

// Runs until cancelled: starts `watch(syncer)` as a sub-task of `owner` for every syncer of the
// system (assoc "account" = its id), and cancels it when the syncer is removed, after calling
// `removed` (may be empty). `booted` (may be empty) runs for every syncer now and on every boot.
async::Task<void> follow_syncers(std::shared_ptr<Work> owner, std::shared_ptr<SyncerSystem> system,
                                 SyncerWatcher watch,
                                 std::function<void(std::shared_ptr<Syncer>)> removed = {},
                                 std::function<void(std::shared_ptr<Syncer>)> booted = {});

}  // namespace orvane::sync
