/*
 * Turns the command line into requests to a running daemon, or starts the app itself. The build
 * step describes the whole command tree and binds options to fields of one Cli object; parsing
 * fills those fields and then runs the callback of the chosen subcommand. Callbacks talk to the
 * daemon through send and print what comes back. A callback that must stop early throws Exit with
 * a code, which main catches and returns. The same tree, built but never parsed, also feeds the
 * shell completion scripts.
 */
#include "launcher/cli/cli.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/environment.h"
#include "headless/daemonizer.h"
#include "headless/ipc/client.h"
#include "headless/process.h"
#include "headless/platforms.h"
#include "launcher/cli/completions.h"
#include "launcher/cli/desktop_start.h"
#include "launcher/cli/prompts.h"
#include "launcher/selsync/browser.h"
#include "launcher/selsync/selsync_ipc.h"
#include "utils/file_size.h"
#include "utils/float_text.h"
#include "utils/log.h"
#include "utils/version.h"

namespace orvane::cli {

namespace fs = std::filesystem;
// Replies keep the daemon's key order: settings are listed as the daemon lists them.
using json = nlohmann::ordered_json;

namespace {

// Pairs of the key used in options and requests and the name shown to people. The option checks in
// build spell out the same three keys themselves, so a new provider has to be added there too.
const std::vector<std::pair<std::string, std::string>> CLOUD_LABELS = {
    {"gd", "Google Drive"}, {"od", "OneDrive"}, {"dx", "Dropbox"}};

// Builds the list for help texts, with a separator before each entry but the first: "Google Drive
// (gd) / OneDrive (od) / Dropbox (dx)".
std::string cloud_labels_help() {
    std::string out;
    for (const auto& [key, label] : CLOUD_LABELS)
        out += (out.empty() ? "" : " / ") + fmt::format("{} ({})", label, key);
    return out;
}

// An unknown key comes back unchanged, so an account of a provider not listed above still prints
// something readable.
std::string cloud_label(const std::string& key) {
    for (const auto& [k, label] : CLOUD_LABELS)
        if (k == key) return label;
    return key;
}

// The settings the config command accepts as KEY, and the only ones its --list prints out of what
// the daemon returns.
const std::vector<std::string> APP_SETTINGS = {"run_on_startup", "allow_analytics"};

// One line of the conflict menu. The key is the field name in the daemon's conflict_resolution
// object; each option pairs the value stored there with the text shown for it.
struct ConflictCaseLabels {
    std::string key;
    std::string label;
    std::vector<std::pair<std::string, std::string>> options;
};

// Order matters here: a menu number is an index into these lists plus one. The prompts in
// conflict_resolution say "1 - 3" as fixed text, so a fourth case or option needs those prompts
// changed as well.
const std::vector<ConflictCaseLabels>& conflict_case_labels() {
    static const std::vector<ConflictCaseLabels> cases = {
        {"LOCAL_EDIT_CLOUD_EDIT",
         "When conflicts on modification occur",
         {{"ALWAYS_ASK", "Always ask"},
          {"KEEP_LOCAL", "Keep local changes and upload"},
          {"KEEP_CLOUD", "Keep cloud changes and download"}}},
        {"LOCAL_EDIT_CLOUD_DELETE",
         "When a conflict occurs on a local edit and a cloud deletion",
         {{"ALWAYS_ASK", "Always ask"},
          {"KEEP_LOCAL", "Keep local changes and upload the file to the cloud"},
          {"KEEP_CLOUD", "Remove both local and cloud copy of the file"}}},
        {"LOCAL_DELETE_CLOUD_EDIT",
         "When a conflict occurs on a local deletion and a cloud edit",
         {{"ALWAYS_ASK", "Always ask"},
          {"KEEP_LOCAL", "Remove both local and cloud copy of the file"},
          {"KEEP_CLOUD", "Keep cloud changes and download the file locally"}}},
    };
    return cases;
}

// Formats a setting's value for the terminal: true gives "True", a string is printed without
// quotes, and anything else is printed as JSON, so null gives "null".
std::string truth_text(const json& v) {
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

// Reads one field as text and never throws for a missing one: absent and null both give an empty
// string, and a number is written as JSON, so a port of 8080 gives "8080". Callers therefore can't
// tell an empty field from a missing one.
std::string text_of(const json& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return "";
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// "~" or "~/..." with HOME put in; nothing when HOME is unset.
std::optional<std::string> expand_home(const std::string& path) {
    // Other users' homes are not looked up: "~bob/x" is returned as it stands, like a path without
    // a tilde. With HOME=/home/me, "~/a" drops its first character and becomes "/home/me" + "/a".
    if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return path;
    const char* home = std::getenv("HOME");
    if (!home) return std::nullopt;
    return home + path.substr(1);
}

// Expands "~" and resolves to an absolute real path; nothing when that fails.
std::optional<std::string> resolve_path(const std::string& path) {
    auto expanded = expand_home(path);
    if (!expanded) return std::nullopt;
    std::error_code ec;
    // canonical needs the path to exist, so a deleted or mistyped file gives nothing. The callers
    // then fall back to the text as typed and let the daemon answer for it.
    auto resolved = fs::canonical(fs::absolute(*expanded, ec), ec);
    if (ec) return std::nullopt;
    return resolved.string();
}

// A folder to sync into, which may not exist yet (the daemon creates it): whatever part of it
// exists must be folders.
std::optional<std::string> resolve_new_folder(const std::string& path) {
    if (path.empty()) return std::nullopt;
    auto expanded = expand_home(path);
    if (!expanded) return std::nullopt;
    std::error_code ec;
    auto absolute = fs::absolute(*expanded, ec);
    if (ec) return std::nullopt;
    // weakly_canonical resolves links in the part that exists and only normalizes the rest, which
    // is what allows a folder that is still to be created.
    auto resolved = fs::weakly_canonical(absolute, ec);
    if (ec) return std::nullopt;
    // Walks up to the nearest existing ancestor. For /home/me/new/sub where only /home/me exists,
    // the first two steps find nothing, the third finds a folder and stops. If that ancestor is a
    // regular file the path is refused, as no folder can be created below it.
    for (auto at = resolved; !at.empty(); at = at.parent_path()) {
        auto status = fs::status(at, ec);
        // A missing entry just means going one level up. Other errors, such as a denied
        // permission, leave the question open, so the path is refused.
        if (ec && ec != std::errc::no_such_file_or_directory) return std::nullopt;
        if (fs::exists(status)) {
            if (!fs::is_directory(status)) return std::nullopt;
            break;
        }
        // The root is its own parent, so without this test the loop would not end if even the root
        // were not found.
        if (at == at.parent_path()) break;
    }
    return resolved.string();
}

// Holds the parsed values and the commands that use them. The callbacks registered by build
// capture this object's address and CLI11 keeps references to its fields, so it must outlive the
// CLI::App and must not be moved after build.
class Cli {
public:
    // The start function may be empty, as it is when the object is made only to produce
    // completions. The program name set here is reused in help texts and in hints printed by
    // status.
    Cli(Edition edition, StartApp start_app)
        : edition_(edition),
          start_app_(std::move(start_app)),
          prog_(edition == Edition::HEADLESS ? "orvane-headless" : "orvane") {}

    int main(int argc, char** argv);
    void build(CLI::App& app);

private:
    // Sends a request to the running daemon; refuses when none runs or it gives no reply.
    json send(json request) {
        // Checked anew for each request, so a command that sends several also stops cleanly if the
        // daemon has gone away in between. Exit unwinds the calling command, which means code
        // after a send can rely on having a reply.
        if (!headless::ipc::is_running()) {
            fmt::print("Orvane doesn't seem to be running. Start it first.\n");
            throw Exit{1};
        }
        auto reply = headless::ipc::ipc_orvane_ordered(request);
        if (!reply) {
            fmt::print(stderr, "No reply from Orvane; the request may not have completed.\n");
            throw Exit{1};
        }
        return *reply;
    }

    json get_account(const std::string& email, const std::string& cloud);
    std::string account_text(const json& a) {
        return fmt::format("{} ({})", text_of(a, "email"), cloud_label(text_of(a, "cloud")));
    }
    void add_account_selection(CLI::App* cmd, bool for_selective_sync = false);

    void start(const std::vector<std::string>& args);
    void status();
    void notice_list(bool conflicts);
    void conflict_resolution();
    void config();
    void get_proxy();
    void set_proxy();
    void changelog();

    Edition edition_;
    StartApp start_app_;
    std::string prog_;
    // Everything after the program name, including the word "start" itself. It is kept because the
    // environment is built from the untouched arguments and not from the values CLI11 parsed.
    std::vector<std::string> raw_args_;

    // Parsed values. The start options are only checked here: the daemon reads its own arguments.
    std::map<std::string, std::string> start_texts_;
    // CLI11 holds references to the values in these maps while more entries are added. That works
    // because std::map never moves its nodes; a vector or a hash map with open addressing would
    // leave those references dangling.
    std::map<std::string, int> start_numbers_;
    std::map<std::string, bool> start_flags_;
    bool no_daemon_ = false;
    // Stays null in the headless edition, where the option is not registered, so it has to be
    // tested before use.
    CLI::Option* qt_qpa_option_ = nullptr;
    // Several subcommands bind the same fields, for instance cloud_ for account add, account
    // remove and account selection. They don't clash because one run executes one command. An
    // empty string means the option was not given.
    std::string email_, cloud_, path_, export_option_, file_path_;
    std::vector<std::string> rules_;
    std::string key_, new_value_, shell_;
    bool list_ = false;
    std::string mode_, type_, host_, username_, password_;
    // Optional so that a port that was not given can be told apart from the number 0.
    std::optional<int> port_;
    // Kept so that the callbacks of these two commands can print their own help when a needed
    // argument is missing.
    CLI::App* account_add_ = nullptr;
    CLI::App* config_cmd_ = nullptr;
};

// Picks the account a command works on, asking only when the options leave a choice. With neither
// email nor cloud, a single account is taken without a question and several give a numbered menu.
// With an email, the matches are grouped by provider and a question follows only if more than one
// provider is left. It throws Exit with code 1 when there is nothing to pick.
json Cli::get_account(const std::string& email, const std::string& cloud) {
    json accounts = send({{"command", "get_accounts"}});
    if (!accounts.is_array() || accounts.empty()) {
        fmt::print("No accounts added yet. See orvane-headless account add --help.\n");
        throw Exit{1};
    }
    if (email.empty() && cloud.empty()) {
        if (accounts.size() == 1) return accounts[0];
        fmt::print("There are multiple accounts.\n");
        for (size_t i = 0; i < accounts.size(); ++i)
            fmt::print("{} - {}\n", i + 1, account_text(accounts[i]));
        // The menu counts from 1, so an answer of 2 returns accounts[1]. The range passed to the
        // prompt is what keeps the index inside the array.
        int n = prompt_int(fmt::format("Choose an account (Input 1 - {})", accounts.size()), 1,
                           static_cast<int>(accounts.size()));
        return accounts[static_cast<size_t>(n - 1)];
    }
    // The map finds the account by provider; the separate list keeps the daemon's order for the
    // prompt, since the map would sort the keys.
    std::map<std::string, json> by_cloud;
    std::vector<std::string> clouds;
    for (const auto& a : accounts) {
        if (text_of(a, "email") != email) continue;
        if (!cloud.empty() && text_of(a, "cloud") != cloud) continue;
        // This test must come before the assignment below, which creates the entry: the other way
        // round, no provider would ever be added to the list.
        if (!by_cloud.count(text_of(a, "cloud"))) clouds.push_back(text_of(a, "cloud"));
        by_cloud[text_of(a, "cloud")] = a;
    }
    if (by_cloud.empty()) {
        fmt::print("No such account added yet.\n");
        throw Exit{1};
    }
    if (by_cloud.size() == 1) return by_cloud.begin()->second;
    std::string chosen = prompt_choice(
        fmt::format("There are {} accounts with that email address. Please specify the cloud provider:",
                    by_cloud.size()),
        clouds);
    // Relies on the prompt returning one of the offered keys, as indexing with an unknown one
    // would insert and return a null account.
    return by_cloud[chosen];
}

// Adds the two options that get_account later reads from email_ and cloud_. The flag changes only
// the help wording.
void Cli::add_account_selection(CLI::App* cmd, bool for_selective_sync) {
    cmd->add_option("--account,-a", email_,
                    for_selective_sync
                        ? "Email of the account to sync the folder to. Required only if there are multiple accounts."
                        : "Email of the account to manage. Required only if there are multiple accounts.");
    cmd->add_option("--cloud,-c", cloud_,
                    (for_selective_sync ? "Cloud provider of the account to sync to: "
                                        : "Cloud provider of the account to manage: ") +
                        cloud_labels_help() + ".")
        ->check(CLI::IsMember({"gd", "od", "dx"}));
}

// Checks the options, prepares the desktop environment, then either hands over to a running daemon
// or detaches and runs the app. It has no normal return: each path ends in a thrown Exit, and the
// app's own result travels back to main that way.
void Cli::start(const std::vector<std::string>& args) {
    // A bad option value or variable is a usage error here, at the terminal, rather than a
    // silent failure inside the detached daemon.
    try {
        // The built environment is discarded; the call is made for the exception it throws on bad
        // input. Exit code 2 matches the one main returns for parse errors.
        core::Environment::build("orvane", args);
    } catch (const core::EnvironmentError& e) {
        fmt::print(stderr, "Error: {}\n", e.what());
        throw Exit{2};
    }
    // Asked once and used for both the repair and the hand-over below, so the two decisions can't
    // disagree.
    const bool running = headless::ipc::is_running();
    if (edition_ == Edition::DESKTOP) {
        // A running daemon holds these files open: the folder is only repaired without one.
        if (!running) {
            try {
                for (const auto& change : repair_config_folder(headless::LinuxEnvPlatform().get_app_data_path()))
                    log::info("Configuration folder: {}", change);
            } catch (const std::exception& e) {
                log::warning("Could not repair the configuration folder: {}", e.what());
            }
        }
        std::optional<std::string> qpa;
        // The text is always present in the map because build created its entry, so only the
        // option's count tells whether the user gave it.
        if (qt_qpa_option_ && qt_qpa_option_->count()) qpa = start_texts_["qt_qpa_platform"];
        // Has to come before become_daemon and start_app_, so that the app only starts once the
        // desktop environment has been dealt with.
        apply_desktop_environment(qpa);
    }
    // A second start is not an error: headless says so, the desktop asks the running app to show
    // itself, and both exit with 0. The desktop calls the IPC function directly because send would
    // turn a missing reply into a failure.
    if (running) {
        if (edition_ == Edition::HEADLESS) {
            fmt::print("Orvane is already running.\n");
        } else {
            headless::ipc::ipc_orvane_ordered({{"command", "show"}});
        }
        throw Exit{0};
    }
    std::string profile = core::resolve_profile("orvane", args);
    if (!no_daemon_) {
        // Only the default profile is renamed: "prod" becomes "headless", while another chosen
        // profile is passed on as it is. The new name goes to become_daemon alone; start_app_
        // still receives the original arguments.
        if (edition_ == Edition::HEADLESS && profile == "prod") profile = "headless";
        headless::become_daemon(std::nullopt, profile);
    }
    // Runs in the detached process, or in the terminal's own with --no-daemon. Without a start
    // function the exit code is 1.
    throw Exit{start_app_ ? start_app_(args) : 1};
}

// With a file path it prints that file's state and nothing else. Otherwise it asks for accounts,
// overall state and running transfers in turn.
void Cli::status() {
    if (!file_path_.empty()) {
        auto path = resolve_path(file_path_);
        json reply = send({{"command", "get_file_status"}, {"full_path", path.value_or(file_path_)}});
        fmt::print("{}\n", reply.is_string() ? reply.get<std::string>() : reply.dump());
        return;
    }
    json accounts = send({{"command", "get_accounts"}});
    if (!accounts.is_array() || accounts.empty()) {
        fmt::print("No accounts added yet. See orvane-headless account add --help.\n");
        return;
    }
    // Lines are gathered and printed at the end, so a request that fails halfway ends the command
    // without a partial report on screen.
    std::vector<std::string> lines = {"Accounts:"};
    for (const auto& a : accounts) lines.push_back(account_text(a));
    lines.push_back("");
    json status = send({{"command", "get_app_status"}});
    std::string status_text = status.is_string() ? status.get<std::string>() : status.dump();
    lines.push_back("Sync status: " + status_text);
    if (status_text == "ERROR")
        lines.push_back(fmt::format("(See {0} error list or {0} conflict list for details.)", prog_));
    json items = send({{"command", "get_progress_items"}});
    if (items.is_array() && !items.empty()) {
        // A type missing from this table is printed as the daemon sent it.
        static const std::map<std::string, std::string> VERBS = {
            {"UPLOAD", "uploading"}, {"DOWNLOAD", "downloading"}, {"SCAN", "scanning"},
            {"REMOVE", "removing"},  {"UNSYNC", "unsyncing"}};
        lines.push_back("");
        lines.push_back("Syncing files:");
        for (const auto& item : items) {
            auto verb = VERBS.find(text_of(item, "type"));
            std::string line = fmt::format("{} - {}", text_of(item, "filename"),
                                           verb != VERBS.end() ? verb->second : text_of(item, "type"));
            int64_t size = item.value("size", int64_t{0});
            int64_t done = item.value("transferred_bytes", int64_t{0});
            // An item of unknown or zero size gets no progress text, which also avoids dividing by
            // zero. With 512 of 2048 bytes done the percentage is 100.0 * 512 / 2048, shown as
            // 25.0%.
            if (size > 0)
                line += fmt::format(" {} of {} ({:.1f}%)", file_size(done), file_size(size),
                                    100.0 * static_cast<double>(done) / static_cast<double>(size));
            lines.push_back(line);
        }
    }
    for (const auto& l : lines) fmt::print("{}\n", l);
}

// Shared by "error list" and "conflict list", which differ in where the items come from and in
// wording. Items are fetched once; afterwards the local list is kept up to date by removing what
// was resolved, so notices that arrive meanwhile don't appear.
void Cli::notice_list(bool conflicts) {
    std::vector<json> items;
    if (conflicts) {
        json reply = send({{"command", "get_conflicts"}});
        if (reply.is_array()) items.assign(reply.begin(), reply.end());
    } else {
        json reply = send({{"command", "get_notices"}});
        // Fixes the order of the menu: items needing an action come before errors, whatever the
        // order in the reply.
        for (const char* type : {"ACTION", "ERROR"})
            if (reply.is_object() && reply.contains(type) && reply[type].is_array())
                for (const auto& n : reply[type]) items.push_back(n);
    }
    if (items.empty()) {
        fmt::print("{}\n", conflicts ? "No conflicts." : "No errors or actions required.");
        return;
    }
    // The list is printed and numbered again on each round because an erased item shifts the
    // numbers after it. The loop ends with the last item or with an answer of 0.
    while (!items.empty()) {
        for (size_t i = 0; i < items.size(); ++i)
            fmt::print("{} - {}\n", i + 1, text_of(items[i], "message"));
        int n = prompt_int(fmt::format("Choose {} to resolve (1 - {}, 0 to quit)",
                                       conflicts ? "a conflict" : "an error", items.size()),
                           0, static_cast<int>(items.size()));
        if (n == 0) return;
        json& item = items[static_cast<size_t>(n - 1)];
        json options = item.value("options", json::array());
        for (size_t i = 0; i < options.size(); ++i)
            fmt::print("{} - {}\n", i + 1, text_of(options[i], "text"));
        int o = prompt_int(fmt::format("Choose an option (1 - {}, 0 to cancel)", options.size()), 0,
                           static_cast<int>(options.size()));
        // Cancelling goes back to the list and sends nothing, so the notice stays open.
        if (o == 0) continue;
        // Both ids are passed back as the JSON values received, not as text, so a numeric id stays
        // a number.
        send({{"command", "choose_notice_option"},
              {"notice_id", item["id"]},
              {"option_id", options[static_cast<size_t>(o - 1)]["id"]}});
        // Erased only after send has returned, as a missing reply throws before this line. The
        // reference "item" points into this vector and must not be used from here on.
        items.erase(items.begin() + (n - 1));
    }
}

// Shows the account's setting for each conflict case and changes one at a time until the user
// enters 0. Each change is sent at once, so quitting later doesn't undo it.
void Cli::conflict_resolution() {
    json account = get_account(email_, cloud_);
    json current = send({{"command", "get_conflict_resolution"}, {"account_id", account["id"]}});
    if (!current.is_object()) current = json::object();
    const auto& cases = conflict_case_labels();
    while (true) {
        for (size_t i = 0; i < cases.size(); ++i) {
            // A case the daemon doesn't mention counts as "ALWAYS_ASK". A value without a known
            // label is shown as the raw text.
            std::string option = current.value(cases[i].key, std::string("ALWAYS_ASK"));
            std::string label = option;
            for (const auto& [k, l] : cases[i].options)
                if (k == option) label = l;
            fmt::print("{} - {}: {}\n", i + 1, cases[i].label, label);
        }
        int c = prompt_int("Choose a conflict case to set the automatic resolution option for (1 - 3, 0 to quit)", 0, 3);
        if (c == 0) return;
        const auto& chosen = cases[static_cast<size_t>(c - 1)];
        for (size_t i = 0; i < chosen.options.size(); ++i)
            fmt::print("{} - {}\n", i + 1, chosen.options[i].second);
        int o = prompt_int("Choose an option to set for this case (1 - 3, 0 to cancel)", 0, 3);
        if (o == 0) continue;
        // Changes one field and sends the whole object, so the other cases keep their values. The
        // local copy also supplies the next round of the menu without asking the daemon again.
        current[chosen.key] = chosen.options[static_cast<size_t>(o - 1)].first;
        send({{"command", "set_conflict_resolution"},
              {"account_id", account["id"]},
              {"conflict_resolution", current}});
    }
}

// The arguments decide the action, in this order: --list prints the settings, no key prints the
// help and fails, a key with a value saves it, and a key alone prints the current value.
void Cli::config() {
    if (list_) {
        json settings = send({{"command", "get_app_settings"}});
        if (settings.is_object())
            for (const auto& [key, value] : settings.items())
                if (std::find(APP_SETTINGS.begin(), APP_SETTINGS.end(), key) != APP_SETTINGS.end())
                    fmt::print("{}: {}\n", key, truth_text(value));
        return;
    }
    if (key_.empty()) {
        fmt::print("{}", config_cmd_->help());
        throw Exit{1};
    }
    if (!new_value_.empty()) {
        // The result is used without a test because the validator in build has already run the
        // same parse on this text. Removing that validator would make this a dereference of an
        // empty optional.
        auto value = core::parse_truth(new_value_);
        send({{"command", "save_app_setting"}, {"key", key_}, {"value", *value}});
        return;
    }
    json value = send({{"command", "get_app_setting"}, {"key", key_}});
    fmt::print("{}\n", truth_text(value));
}

void Cli::get_proxy() {
    json proxy = send({{"command", "get_app_setting"}, {"key", "proxy_config"}});
    if (!proxy.is_object()) proxy = json::object();
    fmt::print("Mode: {}\n", text_of(proxy, "mode"));
    // The remaining fields are printed only for a manual proxy.
    if (text_of(proxy, "mode") != "MANUAL") return;
    for (const char* field : {"type", "host", "port", "username", "password"}) {
        std::string name = field;
        // Makes the heading from the field name, "host" giving "Host". The cast matters because
        // toupper is undefined for negative char values.
        name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
        // The password is shown as three asterisks whether or not one is set.
        std::string value = std::string(field) == "password" ? "***" : text_of(proxy, field);
        fmt::print("{}: {}\n", name, value);
    }
}

// Checks what the parser can't: type, host and port are required, but only in MANUAL mode. In the
// other modes they are left out of the request even if given.
void Cli::set_proxy() {
    json request = {{"command", "set_proxy"}, {"mode", mode_}};
    if (mode_ == "MANUAL") {
        if (type_.empty()) {
            fmt::print("Please provide the proxy type.\n");
            throw Exit{1};
        }
        if (host_.empty() || !port_) {
            fmt::print("Please provide both the proxy host and port.\n");
            throw Exit{1};
        }
        request["type"] = type_;
        request["host"] = host_;
        request["port"] = *port_;
        // The password is sent only together with a username; on its own it is dropped.
        if (!username_.empty()) {
            request["username"] = username_;
            if (!password_.empty()) request["password"] = password_;
        }
    }
    send(request);
}

void Cli::changelog() {
    for (const auto& r : releases()) {
        fmt::print("Version: {}\n", r.version);
        // Pads the date, so month 3 and day 5 print as "03" and "05".
        fmt::print("Released: {:04}-{:02}-{:02}\n", r.release_date.year, r.release_date.month,
                   r.release_date.day);
        for (const auto& c : r.changes) fmt::print("* {}\n", c);
        fmt::print("\n");
    }
}

// Registers the subcommands, options and callbacks without running them. The callbacks run later,
// during parsing, when the bound fields have their values. Some commands exist in one edition
// only: show, hide, open-cloud and open-share-dialog on the desktop, changelog in headless.
void Cli::build(CLI::App& app) {
    const bool headless = edition_ == Edition::HEADLESS;
    app.name(prog_);
    app.description(
        headless
            ? "Command line interface for the Orvane process. Orvane is an application that syncs all your Google Drive, OneDrive, and Dropbox accounts to your local filesystem. It integrates with your file manager so you can use your Google Drive,OneDrive, or Dropbox files locally while getting the benefits of the cloud. Syncany local folder, sync multiple accounts and sync across Linux, Windows and Mac."
            : "Command line interface for the Orvane process. Orvane is an application that syncs all your Google Drive & OneDrive accounts to your local filesystem. It integrates with your file manager so you can use your Google Drive or OneDrive files locally while getting the benefits of the cloud. Sync any local folder, sync multiple accounts and sync across Linux, Windows and Mac.");
    app.require_subcommand(1);

    // start: the environment's options; the daemon reads them again from its own arguments.
    auto* start = app.add_subcommand("start", "Start Orvane");
    for (const auto& opt : core::environment_options()) {
        // Headless doesn't register hidden options at all, so using one there is a parse error.
        // The desktop accepts them and the empty group further down just keeps them out of the
        // help.
        if (!opt.visible && headless) continue;
        std::string name = "--" + std::string(opt.field);
        // Field names use underscores and options use dashes: "some_field" becomes "--some-field".
        // The maps keep the underscore form as their key.
        std::replace(name.begin(), name.end(), '_', '-');
        CLI::Option* o = nullptr;
        const std::string field(opt.field);
        if (opt.kind == core::EnvOption::Kind::FLAG) {
            o = start->add_flag(name, start_flags_[field], std::string(opt.help));
        } else if (opt.kind == core::EnvOption::Kind::NUMBER) {
            // default_str sets only the text shown in the help; the bound value is not changed by
            // it.
            o = start->add_option(name, start_numbers_[field], std::string(opt.help))->default_str("0");
        } else {
            o = start->add_option(name, start_texts_[field], std::string(opt.help));
            if (opt.field == "profile") o->default_str("prod");
        }
        if (!opt.visible) o->group("");
    }
    start->add_flag("--no-daemon", no_daemon_,
                    "Don't detach from the terminal, log output to std\u2010out");
    if (!headless)
        qt_qpa_option_ = start->add_option("--qt-qpa-platform", start_texts_["qt_qpa_platform"], "Sets QT_QPA_PLATFORM for Qt5");
    start->callback([this] { this->start(raw_args_); });

    auto* quit = app.add_subcommand("quit", "Quit Orvane");
    quit->callback([this, headless] {
        // Headless reports an error when nothing is running. The desktop ignores the result, so
        // quitting an app that isn't there succeeds quietly.
        if (headless) {
            send({{"command", "quit"}});
        } else {
            headless::ipc::ipc_orvane_ordered({{"command", "quit"}});
        }
    });

    if (!headless) {
        app.add_subcommand("show", "Show Orvane")->callback([this] { send({{"command", "show"}}); });
        app.add_subcommand("hide", "Hide Orvane")->callback([this] { send({{"command", "hide"}}); });
        for (auto [name, help, method] :
             {std::tuple{"open-cloud", "Open the selected Google or OneDrive file in the Web browser", "open_cloud"},
              std::tuple{"open-share-dialog", "Open the share dialog for the selected Google or OneDrive file",
                         "open_share_dialog"}}) {
            auto* cmd = app.add_subcommand(name, help);
            cmd->add_option("path", path_, "PATH")->required();
            // The name is copied into the callback as a string, since the loop variables are gone
            // by the time it runs.
            cmd->callback([this, m = std::string(method)] {
                // These two requests carry their name under "method" where the others use
                // "command". A path that can't be resolved is sent as typed.
                send({{"method", m}, {"full_path", resolve_path(path_).value_or(path_)}});
            });
        }
    }

    app.add_subcommand("version", "Show version")->callback([] { fmt::print("{}\n", app_version()); });
    if (headless)
        app.add_subcommand("changelog", "View changelog.")->callback([this] { changelog(); });
    app.add_subcommand("pause", "Pause syncing (for all accounts).")->callback([this] {
        send({{"command", "pause"}});
    });
    app.add_subcommand("resume", "Resume syncing (for all accounts).")->callback([this] {
        send({{"command", "resume"}});
    });

    auto* account = app.add_subcommand("account", "Manage accounts.");
    account->footer("List, add, or remove accounts. ");
    account->require_subcommand(1);
    account_add_ = account->add_subcommand("add", "Add an account.");
    account_add_->add_option("--cloud,-c", cloud_,
                             "Cloud provider to add the account for: " + cloud_labels_help() + ".")
        ->check(CLI::IsMember({"gd", "od", "dx"}));
    account_add_->add_option("--path,-p", path_, "Path to sync your files to.");
    account_add_->add_option("--export-option,-e", export_option_, "Export option for Google-format items.")
        ->check(CLI::IsMember({"LINK", "MS_OFFICE", "OPEN_DOCUMENT"}));
    // Adding an account takes two requests with the user in between: one fetches the login link,
    // the other sends the code that the login produced.
    account_add_->callback([this] {
        // Tested here and not marked as required on the option, so that a bare "account add"
        // prints the command's help instead of a one-line parse error.
        if (cloud_.empty()) {
            fmt::print("{}", account_add_->help());
            throw Exit{1};
        }
        // The path is checked before the login link: a mistyped path must not waste a login.
        std::optional<std::string> folder;
        if (!path_.empty()) {
            folder = resolve_new_folder(path_);
            if (!folder) {
                fmt::print("Provided path \"{}\" is invalid. Please try again.\n", path_);
                throw Exit{1};
            }
        }
        json url = send({{"command", "get_login_url"}, {"cloud", cloud_}});
        std::string link = url.is_string() ? url.get<std::string>() : url.dump();
        // The link is printed before trying to open it, so the login can be completed by hand
        // where xdg-open is missing.
        fmt::print("Enter the following link in your browser and login: {}\n", link);
        if (headless::find_on_path("xdg-open"))
            headless::spawn_detached({"xdg-open", link}, {"LD_LIBRARY_PATH", "QT_PLUGIN_PATH", "QML2_IMPORT_PATH"});
        else
            log::warning("xdg-open doesn't exist, unable to open {}.", link);
        std::string code = prompt_text("Please enter the auth code");
        json request = {{"command", "add_account"}, {"cloud", cloud_}, {"auth_code", code}};
        // Path and export option are sent only when given, which leaves the choice to the daemon
        // otherwise.
        if (folder) request["path"] = *folder;
        if (!export_option_.empty()) request["export_option"] = export_option_;
        json reply = send(request);
        fmt::print("{}\n", reply.is_string() ? reply.get<std::string>() : reply.dump());
    });
    auto* remove = account->add_subcommand("remove", "Remove an account.");
    remove->add_option("email", email_, "EMAIL")->required();
    remove->add_option("--cloud,-c", cloud_,
                       "Cloud provider of the account to remove: " + cloud_labels_help() + ".")
        ->check(CLI::IsMember({"gd", "od", "dx"}));
    remove->callback([this] {
        json a = get_account(email_, cloud_);
        std::string email = text_of(a, "email");
        // Declining ends the command normally with exit code 0 and sends nothing to remove the
        // account.
        if (!confirm(fmt::format("Remove account {} from Orvane? Your files will remain on the cloud and on this computer.", email)))
            return;
        // Only a reply of JSON true counts as a removal; with another reply the message is not
        // printed.
        if (send({{"command", "remove_account"}, {"account_id", a["id"]}}) == true)
            fmt::print("Account {} removed.\n", email);
    });
    account->add_subcommand("list", "List existing accounts.")->callback([this] {
        json accounts = send({{"command", "get_accounts"}});
        if (!accounts.is_array() || accounts.empty()) {
            fmt::print("No accounts added yet. See orvane-headless account add --help.\n");
            return;
        }
        for (const auto& a : accounts) fmt::print("{}\n", account_text(a));
    });

    auto* export_option = app.add_subcommand(
        "export-option",
        "Manage the export option (for Google-format files). Returns current value if EXPORT_OPTION is not provided, else sets it.");
    export_option->add_option("export_option", export_option_, "EXPORT_OPTION")
        ->check(CLI::IsMember({"LINK", "MS_OFFICE", "OPEN_DOCUMENT"}));
    add_account_selection(export_option);
    export_option->callback([this] {
        json a = get_account(email_, cloud_);
        // The same command reads and writes: without a value it prints the current one, with a
        // value it sets it.
        if (export_option_.empty()) {
            json v = send({{"command", "get_export_option"}, {"account_id", a["id"]}});
            fmt::print("Export option: {}\n", v.is_string() ? v.get<std::string>() : v.dump());
        } else {
            send({{"command", "set_export_option"}, {"account_id", a["id"]}, {"export_option", export_option_}});
        }
    });

    auto* rules = app.add_subcommand("ignore-rules",
                                     "Manage rules for an account to ignore specific files from syncing.");
    rules->footer(fmt::format(
        "Manage the ignore rules for an account. Ignore rules follow .gitignore syntax and are case-sensitive.\n\n"
        "To ignore a specific file or folder, enter its full name:\n"
        "$ {0} ignore-rules add Picture.jpeg \"Vacation Photos\"\n\n"
        "To ignore by path, enter the path relative to the base syncing folder:\n"
        "$ {0} ignore-rules add Photos/Private\n\n"
        "(ignores {1}/someone@example.com/Google Drive/Photos/Private)",
        prog_, headless ? "~/Orvane-headless" : "~/Orvane"));
    add_account_selection(rules);
    rules->require_subcommand(1);
    // Deferred into a lambda because the account can only be looked up after parsing. The
    // callbacks below copy it, as this local ends with build.
    auto rules_account = [this] { return get_account(email_, cloud_); };
    rules->add_subcommand("list", "List current ignore rules.")->callback([this, rules_account] {
        json a = rules_account();
        json text = send({{"command", "get_ignore_rules"}, {"account_id", a["id"]}});
        std::string t = text.is_string() ? text.get<std::string>() : "";
        fmt::print("{}\n", t.empty() ? "No ignore rules set." : t);
    });
    auto* rules_add = rules->add_subcommand("add", "Add new ignore rules.");
    rules_add->add_option("ignore_rules", rules_, "IGNORE_RULES")->required();
    rules_add->callback([this, rules_account] {
        json a = rules_account();
        json text = send({{"command", "get_ignore_rules"}, {"account_id", a["id"]}});
        std::string all = text.is_string() ? text.get<std::string>() : "";
        // The daemon takes the rules as one text that replaces the old one, so the current rules
        // are fetched and extended. "a" plus the new rules b and c becomes "a\nb\nc"; with no
        // rules yet, no newline is put in front.
        for (const auto& r : rules_) all += (all.empty() ? "" : "\n") + r;
        send({{"command", "set_ignore_rules"}, {"account_id", a["id"]}, {"ignore_rules", all}});
    });
    rules->add_subcommand("clear", "Clear all ignore rules for the account.")->callback([this, rules_account] {
        json a = rules_account();
        send({{"command", "clear_ignore_rules"}, {"account_id", a["id"]}});
    });

    auto* status = app.add_subcommand("status", "Get the overall app status, or per-file sync status.");
    status->add_option("--file-path,-f", file_path_, "If provided, return the sync status of the file at given path.");
    status->callback([this] { this->status(); });

    auto* selective = app.add_subcommand("selective-sync", "Selectively sync cloud files to local via an ncurses interface");
    add_account_selection(selective, true);
    selective->callback([this] {
        // Tested before the account lookup, so the user isn't asked to choose an account for an
        // interface that can't start.
        if (!std::getenv("TERM")) {
            fmt::print("Please set the TERM environment variable (to, e.g., linux, vt100, xterm-256color...) as it is required by ncurses.\n");
            throw Exit{1};
        }
        json account = get_account(email_, cloud_);
        selsync::SocketIpc ipc;
        // The browser's return value becomes the exit code of the program. text_of turns a numeric
        // id into text for it.
        throw Exit{selsync::run_browser(
            {text_of(account, "id"), text_of(account, "cloud"), text_of(account, "email")}, ipc)};
    });

    auto* error = app.add_subcommand("error", "Manage and resolve errors and items that require attention.");
    error->require_subcommand(1);
    error->add_subcommand("list", "List and resolve errors individually.")->callback([this] { notice_list(false); });
    error->add_subcommand("retry-all", "Retry all errors that can be retried.")->callback([this] {
        send({{"command", "retry_all"}});
    });
    error->add_subcommand("dismiss-all", "Dismiss all errors that can be dismissed.")->callback([this] {
        send({{"command", "dismiss_all"}});
    });

    auto* conflict = app.add_subcommand("conflict", "Resolve conflicts, and set automatic resolution options.");
    conflict->require_subcommand(1);
    conflict->add_subcommand("list", "List and resolve conflicts.")->callback([this] { notice_list(true); });
    auto* resolution = conflict->add_subcommand("resolution", "Set automatic conflict resolution options for an account.");
    add_account_selection(resolution);
    resolution->callback([this] { conflict_resolution(); });

    config_cmd_ = app.add_subcommand("config", "Manage app settings.");
    config_cmd_->footer("If KEY is provided, show the corresponding value.\nIf NEW_VALUE is also provided, set the corresponding setting to NEW_VALUE.");
    config_cmd_->add_option("key", key_, "KEY")->check(CLI::IsMember(APP_SETTINGS));
    // Validators return an empty string to accept and a message to refuse, so a bad value ends as
    // a usage error with code 2 before config runs.
    config_cmd_->add_option("new_value", new_value_, "NEW_VALUE")->check(CLI::Validator(
        [](std::string& v) -> std::string {
            return core::parse_truth(v) ? "" : fmt::format("'{}' is not a valid boolean.", v);
        },
        "BOOLEAN"));
    config_cmd_->add_flag("--list,-l", list_, "List all settings and their current values.");
    config_cmd_->callback([this] { config(); });

    app.add_subcommand("get-proxy", "Get current proxy settings.")->callback([this] { get_proxy(); });
    auto* set_proxy = app.add_subcommand("set-proxy", "Set proxy settings. For MANUAL proxies, TYPE, HOST, and PORT are required.");
    // Only the mode is required by the parser, since the need for the other arguments depends on
    // it; Cli::set_proxy checks them.
    set_proxy->add_option("mode", mode_, "MODE")->required()->check(CLI::IsMember({"NONE", "SYSTEM", "MANUAL"}));
    set_proxy->add_option("type", type_, "TYPE")->check(CLI::IsMember({"HTTP", "HTTPS", "SOCKS4", "SOCKS5"}));
    set_proxy->add_option("host", host_, "HOST");
    set_proxy->add_option("port", port_, "PORT");
    set_proxy->add_option("username", username_, "USERNAME");
    set_proxy->add_option("password", password_, "PASSWORD");
    set_proxy->callback([this] { this->set_proxy(); });

    auto* completions = app.add_subcommand("completions", "Generate auto-completion scripts for Bash, Zsh, and Fish");
    // An empty group keeps the command out of the help while it can still be called.
    completions->group("");
    completions->footer(fmt::format(
        "BASH:\n  Completion scripts live in the folder given by\n    $ pkg-config --variable=completionsdir bash-completion\n"
        "  (usually /usr/share/bash-completion/completions). Install and reload:\n"
        "    $ {0} completions bash | sudo tee /usr/share/bash-completion/completions/{0} >/dev/null\n    $ exec bash\n\n"
        "ZSH:\n  Any folder of $fpath works; list them with\n    $ print -rl -- $fpath\n  Install and reload:\n"
        "    $ {0} completions zsh | sudo tee /usr/share/zsh/functions/Completion/X/_{0} >/dev/null\n    $ exec zsh\n\n"
        "FISH:\n  Fish looks in $fish_complete_path, see\n    $ echo $fish_complete_path\n"
        "  usually ~/.config/fish/completions/ (create it with $ mkdir -p ~/.config/fish/completions). Install and reload:\n"
        "    $ {0} completions fish > ~/.config/fish/completions/{0}.fish\n    $ exec fish",
        prog_));
    completions->add_option("shell", shell_, "SHELL")->required()->check(CLI::IsMember({"bash", "zsh", "fish"}));
    // Builds a second, separate command tree, so generating the script doesn't depend on the one
    // being parsed now.
    completions->callback([this] { fmt::print("{}", completion_script(edition_, shell_)); });
}

int Cli::main(int argc, char** argv) {
    // Must be filled before parsing, because the callback of start runs inside parse and reads it.
    for (int i = 1; i < argc; ++i) raw_args_.emplace_back(argv[i]);
    CLI::App app;
    build(app);
    // CLI11 signals help requests and errors by throwing, and Exit from the callbacks arrives here
    // too. The help types derive from ParseError, so their handlers have to stand before that one.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        fmt::print("{}", app.help());
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        fmt::print("{}", app.help("", CLI::AppFormatMode::All));
        return 0;
    } catch (const CLI::ParseError& e) {
        // Some of CLI11's exceptions mean success and carry code 0; the library prints those
        // itself. Real usage errors go to stderr and return 2.
        if (e.get_exit_code() == 0) return app.exit(e);
        fmt::print(stderr, "Error: {}\nRun with --help for more information.\n", e.what());
        return 2;
    } catch (const Exit& e) {
        // Text printed before the throw is written out before the code goes back to the caller.
        std::fflush(stdout);
        return e.code;
    }
    return 0;
}

}  // namespace

// The tree is only built and then walked by the generators, so no callback runs and an empty start
// function is enough. The Cli is declared before the App so that it is destroyed after it, since
// the App refers to its fields.
std::string completion_script(Edition edition, const std::string& shell) {
    Cli cli(edition, nullptr);
    CLI::App app;
    cli.build(app);
    const std::string prog = app.get_name();
    if (shell == "zsh") return zsh_completion(app, prog);
    if (shell == "fish") return fish_completion(app, prog);
    return bash_completion(app, prog);
}

// The entry point for both editions. The returned number is meant as the process exit code: 0 for
// success, 2 for usage errors, or the code carried by an Exit.
int cli_main(Edition edition, int argc, char** argv, StartApp start_app) {
    Cli cli(edition, std::move(start_app));
    return cli.main(argc, argv);
}

}  // namespace orvane::cli
