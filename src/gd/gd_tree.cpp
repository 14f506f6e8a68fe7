/*
 * Fills the view attributes from the Drive JSON kept in a resource's props, passing over missing
 * or wrongly typed values, and chooses base folder names and the root title by tree id.
 */
#include "gd/gd_tree.h"

#include "sync/db/sync_db.h"

namespace orvane::gd {

namespace {

// The object check comes first because props may hold another JSON type. The pointer borrows from
// props and must not outlive it.
const db::Json* gdtree_field(const db::Json& props, const char* key) {
    if (!props.is_object()) return nullptr;
    auto it = props.find(key);
    return it == props.end() ? nullptr : &*it;
}

}  // namespace

sync::ItemAttrs GDTree::item_attrs(const sync::CloudNodeChoice& choice,
                                   const sync::CloudResource& resource) {
    // The base class fills the attributes first; a missing icon or capability keeps its value,
    // while a missing star is set to false.
    auto attrs = Tree::item_attrs(choice, resource);
    const auto& props = resource.props;
    if (const auto* icon = gdtree_field(props, "iconLink"); icon && icon->is_string())
        attrs.icon_url = icon->get<std::string>();
    if (const auto* starred = gdtree_field(props, "starred"); starred && starred->is_boolean())
        attrs.starred = starred->get<bool>();
    else
        attrs.starred = false;
    if (const auto* caps = gdtree_field(props, "capabilities"); caps && caps->is_object()) {
        auto can = caps->find("canAddChildren");
        if (can != caps->end() && can->is_boolean()) attrs.can_add_children = can->get<bool>();
    }
    return attrs;
}

std::optional<std::string> GDTree::default_base_name() const {
    // Ids outside these three roots have no default name.
    switch (static_cast<sync::SpecialNodeID>(f.tree_id)) {
        case sync::SpecialNodeID::MAIN:
            return BASE_NAME;
        case sync::SpecialNodeID::SHARED:
            return BASE_NAME + " - Shared with me";
        case sync::SpecialNodeID::TEAM:
            return BASE_NAME + " - Shared drives";
        default:
            return std::nullopt;
    }
}

std::string GDTree::root_title() const {
    if (f.tree_id == sync::node_id(sync::SpecialNodeID::MAIN)) return "My Drive";
    return sync::SyncDB::get_base_name("gd", f.tree_id);
}

}  // namespace orvane::gd
