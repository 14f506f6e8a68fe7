#pragma once
// What sync works publish on their syncer's hub about the synced tree: sub-works and prompts of
// node works coming and going (shell, tree, notices), and what happened to items (activity feed,
// backup). Subscribers filter by class at subscription.

#include <memory>
#include <optional>
#include <string>

#include "api/syncprefsapi.h"
#include "sync/db/sync_records.h"
#include "sync/framework/hub.h"

namespace orvane::sync {

class NodeWork;
class Prompt;
class Work;

struct NodeWorkUpdate : HubRecord {
    explicit NodeWorkUpdate(std::shared_ptr<NodeWork> w) : node_work(std::move(w)) {}
    std::shared_ptr<NodeWork> node_work;
    bool is_supervisor() const;
};

// A sub-work was added under `name`.
struct WorkAdded : NodeWorkUpdate {
    WorkAdded(std::shared_ptr<NodeWork> n, std::string nm, std::shared_ptr<Work> w)
        : NodeWorkUpdate(std::move(n)), name(std::move(nm)), work(std::move(w)) {}
    std::string name;
    std::shared_ptr<Work> work;
};

// A sub-work ended.
struct WorkDone : NodeWorkUpdate {
    WorkDone(std::shared_ptr<NodeWork> n, std::string nm, std::shared_ptr<Work> w)
        : NodeWorkUpdate(std::move(n)), name(std::move(nm)), work(std::move(w)) {}
    std::string name;
    std::shared_ptr<Work> work;
};

// A prompt was raised.
struct PromptAdded : NodeWorkUpdate {
    PromptAdded(std::shared_ptr<NodeWork> n, std::shared_ptr<Prompt> p)
        : NodeWorkUpdate(std::move(n)), prompt(std::move(p)) {}
    std::shared_ptr<Prompt> prompt;
};

// A prompt was answered, dismissed or cancelled.
struct PromptDone : NodeWorkUpdate {
    PromptDone(std::shared_ptr<NodeWork> n, std::shared_ptr<Prompt> p)
        : NodeWorkUpdate(std::move(n)), prompt(std::move(p)) {}
    std::shared_ptr<Prompt> prompt;
};

// The has-prompt state of the node work or of one of its descendants may have changed.
struct PromptChanged : NodeWorkUpdate {
    using NodeWorkUpdate::NodeWorkUpdate;
};

struct ItemUpdate : HubRecord {};

struct CloudItemUpdate : ItemUpdate {
    explicit CloudItemUpdate(CloudNodeChoice c) : cl_node_choice(std::move(c)) {}
    CloudNodeChoice cl_node_choice;
};

struct SyncedItemUpdate : ItemUpdate {
    explicit SyncedItemUpdate(SyncedItem s) : synced_item(std::move(s)) {}
    SyncedItem synced_item;
};

// A cloud item was created locally at `path`.
struct CloudItemDownloaded : CloudItemUpdate {
    CloudItemDownloaded(CloudNodeChoice c, std::string p)
        : CloudItemUpdate(std::move(c)), path(std::move(p)) {}
    std::string path;
};

// A cloud item was not downloaded: its local path is ignored.
struct CloudItemIgnored : CloudItemUpdate {
    using CloudItemUpdate::CloudItemUpdate;
};

// An item was removed locally because the user unsynced it.
struct SyncedItemUnsynced : SyncedItemUpdate {
    SyncedItemUnsynced(SyncedItem s, std::string p)
        : SyncedItemUpdate(std::move(s)), path(std::move(p)) {}
    std::string path;
};

// A conflict was resolved.
struct SyncedItemConflicted : SyncedItemUpdate {
    SyncedItemConflicted(SyncedItem s, api::syncprefsapi::ConflictCase c, std::string mode,
                         std::string option, std::optional<std::string> why = std::nullopt,
                         std::optional<api::syncprefsapi::ExportOption> export_opt = std::nullopt)
        : SyncedItemUpdate(std::move(s)),
          conflict_case(c),
          resolution_mode(std::move(mode)),
          resolution_option(std::move(option)),
          cause(std::move(why)),
          export_option(export_opt) {}
    api::syncprefsapi::ConflictCase conflict_case;
    std::string resolution_mode;       // "MANUAL" or "AUTOMATIC"
    std::string resolution_option;     // the prompt option taken
    std::optional<std::string> cause;  // "cloud", "local", "unsync" or "cloud delete"
    std::optional<api::syncprefsapi::ExportOption> export_option;
};

// The backup status of a backed-up root changed; with a time when a backup pass completed.
struct SyncedItemStatusChanged : SyncedItemUpdate {
    SyncedItemStatusChanged(SyncedItem s, std::optional<double> t = std::nullopt)
        : SyncedItemUpdate(std::move(s)), last_check_completed_time(t) {}
    std::optional<double> last_check_completed_time;
};

}  // namespace orvane::sync
