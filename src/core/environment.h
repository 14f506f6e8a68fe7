#pragma once
// The start-up options of one run: read by the daemon itself from the command line that launched
// it and from ORVANE_<FIELD> variables, so `start --profile dev` and ORVANE_PROFILE=dev agree.

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "utils/errors.h"
#include "utils/record.h"

namespace orvane::core {

class EnvironmentError : public orvane::Error {
public:
    using orvane::Error::Error;
};

// Reads one environment variable; tests pass their own table.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvLookup process_env();

struct Environment {
    std::string app_name;
    std::string profile = "prod";
    std::string host;
    std::string ca_path;
    std::string ca_bundle;
    int debug = 0;
    bool html_debug = false;
    bool no_snap_to_tray = false;
    bool skip_logs_pruning = false;
    bool skip_local_scan = false;
    bool persist = false;
    bool reset = false;
    std::string product_name;
    std::string user_settings_db_path;
    // Path of a JSON file with every provider address and OAuth client credential; how tests and
    // the demo point the daemon at the fake clouds. Hidden.
    std::string endpoints;
    // Not options: fixed by main() before detaching, and by the headless application object.
    bool log_to_stderr = false;
    bool headless = false;

    bool operator==(const Environment&) const = default;

    // "Orvane", or "Orvane-<profile>" for any profile but "prod": names the configuration folder.
    std::string profile_name() const;

    // Options from args (the process's arguments after the program name; unknown options and
    // positional words are ignored), else from <APP>_<FIELD> variables. Throws EnvironmentError
    // for a value of the wrong kind, naming the option or variable.
    static Environment build(const std::string& app_name, const std::vector<std::string>& args,
                             const EnvLookup& env = process_env());
};
ORVANE_RECORD(Environment, app_name, profile, host, ca_path, ca_bundle, debug, html_debug,
              no_snap_to_tray, skip_logs_pruning, skip_local_scan, persist, reset, product_name,
              user_settings_db_path, endpoints, log_to_stderr, headless)

// One option of the environment as the command lines declare it.
struct EnvOption {
    std::string_view field;
    enum class Kind { TEXT, NUMBER, FLAG } kind;
    bool visible;
    std::string_view help;
};
const std::vector<EnvOption>& environment_options();

// "Orvane" for "orvane" (the first letter capitalised).
std::string capitalized(std::string_view app_name);
// The configuration folder's name for a profile: "Orvane", or "Orvane-<profile>".
std::string profile_folder_name(std::string_view app_name, std::string_view profile);

// The one profile resolution shared by the launcher and the daemon, so that out.txt and the
// databases can never land in two folders: --profile, then <APP>_START_PROFILE, then
// <APP>_PROFILE, then "prod".
std::string resolve_profile(const std::string& app_name, const std::vector<std::string>& args,
                            const EnvLookup& env = process_env());

// Truth values as the command lines accept them: 1/true/t/yes/y/on and 0/false/f/no/n/off.
std::optional<bool> parse_truth(std::string_view text);

// Whether standard error was a terminal when the program started; main() decides it once,
// before detaching, and every Environment built later carries it.
void set_log_to_stderr(bool enabled);
bool log_to_stderr_at_start();

// The maker's default service host per application name.
std::string default_app_host(std::string_view app_name);

}  // namespace orvane::core
