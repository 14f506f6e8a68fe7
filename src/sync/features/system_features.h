#pragma once
// The system-level features the syncer system starts beside its syncers: the shell, the
// application work, and the notice, progress and accounts feeds. Each is a work of the system's
// group, registered among its system-wide works (so halt cancels it), and reachable through its
// API function, which this provides.

#include <memory>

namespace orvane::sync {

class SyncerSystem;
class Shell;
class App;
class NoticeFeed;
class ProgressFeed;
class AccountsFeed;

struct SystemFeatures {
    std::shared_ptr<Shell> shell;
    std::shared_ptr<App> app;
    std::shared_ptr<NoticeFeed> notices;
    std::shared_ptr<ProgressFeed> progress;
    std::shared_ptr<AccountsFeed> accounts;
};

// Loop thread. Providers hold the works weakly: once the system halts, the API answers null.
SystemFeatures start_system_features(SyncerSystem& system);

}  // namespace orvane::sync
