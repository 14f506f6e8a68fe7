#pragma once
// The variables of a syncer's work group: the account, its databases and its services. Each key
// is stored once by the step that builds its value (construction or the Load work) and read by
// every work of the account through `var(KEY)`.

#include "api/syncprefsapi.h"
#include "sync/cloud/account.h"
#include "sync/db/live_db.h"
#include "sync/db/sync_db.h"
#include "sync/framework/group_var.h"

namespace orvane::sync {

class SyncerSystem;
class Supervisor;
class FileSystem;

// Set at the syncer's construction.
inline const GroupVar<SyncerSystem> SYSTEM{"SYSTEM"};
inline const GroupVar<cloud::Account> ACCOUNT{"ACCOUNT"};

// Set by Load, each as soon as it exists: a service launched later sees those stored before it.
inline const GroupVar<SyncDB> SYNC_DB{"SYNC_DB"};    // read-write, core loop only
inline const GroupVar<SyncDB> SYNC_RDB{"SYNC_RDB"};  // read-only, usable from other threads
inline const GroupVar<LiveDB> LIVE_DB{"LIVE_DB"};
inline const GroupVar<Supervisor> SUPERVISOR{"SUPERVISOR"};
inline const GroupVar<api::syncprefsapi::SyncPreferences> SYNC_PREFS{"SYNC_PREFS"};
// Replaced by Resume: read it when needed rather than keeping the one seen at construction.
inline const GroupVar<FileSystem> FS{"FS"};
// The cloud service's key (CLOUD) lives beside its class in sync/cloudwork.

}  // namespace orvane::sync
