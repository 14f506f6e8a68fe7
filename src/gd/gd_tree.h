#pragma once
// GDTree: the selective-sync tree of a Google Drive account. It reads the item attributes the
// views show (icon, star, whether a folder takes new items) from the Drive file object the cloud
// service keeps, and names the default base folders after Google Drive's roots.
//
//   SyncerClass::templates().register_concrete<GDTree, sync::Tree>();

#include <optional>
#include <string>

#include "sync/features/tree.h"

namespace orvane::gd {

class GDTree : public sync::Tree {
  public:
    explicit GDTree(const Fields& fields) : Tree(fields) {}

    static inline const std::string BASE_NAME = "Google Drive";

  protected:
    sync::ItemAttrs item_attrs(const sync::CloudNodeChoice& choice,
                               const sync::CloudResource& resource) override;
    std::optional<std::string> default_base_name() const override;
    std::string root_title() const override;
};

}  // namespace orvane::gd
