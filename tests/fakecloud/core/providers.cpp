/*
 * Creates the four built-in providers and passes each to add_provider(), which installs its routes
 * and takes ownership; their order here is also their order in the endpoints file.
 */
#include "fakecloud/core/provider.h"
#include "fakecloud/core/server.h"
#include "fakecloud/gd/gd_provider.h"
#include "fakecloud/dx/dx_provider.h"
#include "fakecloud/od/od_provider.h"
#include "fakecloud/relay/relay_provider.h"

namespace orvane::fakecloud {

void install_providers(FakeCloud& cloud) {
    cloud.add_provider(std::make_unique<gd::GdProvider>());
    cloud.add_provider(std::make_unique<od::OdProvider>());
    cloud.add_provider(std::make_unique<dx::DxProvider>());
    cloud.add_provider(std::make_unique<relay::RelayProvider>());
}

}  // namespace orvane::fakecloud
