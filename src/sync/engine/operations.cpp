/*
 * Gives each operation its name, its log text and the kinds of changer work that take it. The
 * directory test lists what is refused, the file test what is accepted. A newly added operation is
 * therefore taken by directories and refused by files until listed.
 */
#include "sync/engine/operations.h"

#include <array>

namespace orvane::sync {

namespace {

// Order must match the variant's alternatives: index 3 is LocalDelete. A missing entry still
// compiles and leaves an empty name.
constexpr std::array<std::string_view, std::variant_size_v<Operation>> OPERATION_NAMES = {
    "LocalRefresh", "LocalAdd",    "LocalMove",   "LocalDelete", "LocalIgnore", "ChoiceChange",
    "CloudRefresh", "CloudAdd",    "TopMount",    "TopMove",     "CloudRename", "CloudMove",
    "CloudDelete",  "LocalModify", "CloudModify", "ChoiceResync"};

}  // namespace

std::string_view op_name(const Operation& op) {
    return OPERATION_NAMES[op.index()];
}

std::string op_repr(const Operation& op) {
    return std::visit(
        [&](const auto& o) -> std::string {
            using T = std::decay_t<decltype(o)>;
            // Operations without a record declaration print as "TopMount()".
            if constexpr (Record<T>)
                return repr(o);
            else
                return std::string(op_name(op)) + "()";
        },
        op);
}

bool accepted_by_dir(const Operation& op) {
    return !std::holds_alternative<LocalModify>(op) && !std::holds_alternative<CloudModify>(op) &&
           !std::holds_alternative<ChoiceResync>(op);
}

bool accepted_by_file(const Operation& op) {
    return std::holds_alternative<LocalDelete>(op) || std::holds_alternative<LocalIgnore>(op) ||
           std::holds_alternative<CloudRename>(op) || std::holds_alternative<CloudMove>(op) ||
           std::holds_alternative<CloudDelete>(op) || std::holds_alternative<LocalModify>(op) ||
           std::holds_alternative<CloudModify>(op) || std::holds_alternative<ChoiceResync>(op);
}

}  // namespace orvane::sync
