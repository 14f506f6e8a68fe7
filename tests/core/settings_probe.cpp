// A second process for the lock tests: inside one process every connection to a file shares one
// page cache and its lock, so only another process meets what a second running instance meets.
//
//   core_settings_probe settings <file>   opens the store; exit 0 opened, 1 locked, 3 other error
//   core_settings_probe main <folder>     starts the main object with <folder> as the data path;
//                                         prints each notification ("(important) " first for
//                                         an important one); exit 0 started, 1 refused

#include <cstdio>
#include <cstring>
#include <string>

#include "async/testing.h"
#include "core/main.h"
#include "core/settings/settings.h"
#include "db/errors.h"
#include "settings_fakes.h"

int main(int argc, char** argv) {
    using namespace orvane;
    if (argc != 3) {
        std::fprintf(stderr, "usage: core_settings_probe settings|main <path>\n");
        return 2;
    }
    if (std::strcmp(argv[1], "settings") == 0) {
        try {
            core::Settings settings(argv[2]);
        } catch (const db::DBLockedError&) {
            return 1;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 3;
        }
        return 0;
    }
    async::testing::TestLoop loop;  // the 4-second pause before quitting passes at once
    auto ui = std::make_shared<core::testing::FakeUIPlatform>();
    core::Platforms platforms{std::make_shared<core::testing::FakeAppPlatform>(),
                              std::make_shared<core::testing::FakeEnvPlatform>(argv[2]), ui};
    core::Environment env;
    env.app_name = "orvane";
    // Log lines to standard error: without a terminal the logging set-up would send standard
    // output, where the notifications are printed, into out.txt.
    env.log_to_stderr = true;
    auto main = loop.run(core::init(env, platforms));
    for (std::size_t i = 0; i < ui->messages.size(); ++i)
        std::printf("%s%s\n", ui->important[i] ? "(important) " : "", ui->messages[i].c_str());
    if (!main) return 1;
    loop.run(main->halt());
    return 0;
}
