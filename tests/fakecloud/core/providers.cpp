#include "fakecloud/core/provider.h"
#include "fakecloud/core/server.h"
#include "fakecloud/gd/gd_provider.h"

namespace orvane::fakecloud {

void install_providers(FakeCloud& cloud) {
    cloud.add_provider(std::make_unique<gd::GdProvider>());
}

}  // namespace orvane::fakecloud
