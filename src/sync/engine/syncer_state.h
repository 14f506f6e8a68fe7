#pragma once
// The states of one account's syncer and the error for an operation its state does not allow.

#include <string>

#include "utils/errors.h"
#include "utils/string_enum.h"

namespace orvane::sync {

ORVANE_STRING_ENUM(SyncerState, INIT, SETUP_STARTED, SETUP_ABORTED, SETUP_COMPLETING, LOAD_FAILED,
                   BOOTING, SYNCING, PAUSED, RESUMING, HALTING, HALTED)

// "SyncerState.BOOTING": how log lines and errors name a state.
std::string state_text(SyncerState state);

// The base of the sync engine's own errors.
class EngineError : public orvane::Error {
public:
    using orvane::Error::Error;
};

// An operation called in a state that does not allow it ("Invalid syncer state: SyncerState.X").
class SyncerStateError : public EngineError {
public:
    explicit SyncerStateError(SyncerState state);
    SyncerState state;
};

}  // namespace orvane::sync
