#pragma once
// The terminal selective-sync browser for one account: the form on the terminal, driven by
// SelSyncManager. Returns when the user leaves it.

#include "launcher/selsync/selsync_manager.h"

namespace orvane::selsync {

// The exit status for the command line: 0 when the choices were saved on leaving.
int run_browser(const Account& account, SelSyncIpc& ipc);

}  // namespace orvane::selsync
