/*
 * Joins the enum's type and value names with a dot, text the state error reuses in its message.
 */
#include "sync/engine/syncer_state.h"

namespace orvane::sync {

std::string state_text(SyncerState state) {
    return std::string(enum_type_name<SyncerState>()) + "." + std::string(to_text(state));
}

SyncerStateError::SyncerStateError(SyncerState s)
    : EngineError("Invalid syncer state: " + state_text(s)), state(s) {}

}  // namespace orvane::sync
