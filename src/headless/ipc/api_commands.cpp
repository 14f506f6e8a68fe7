/*
 * Registers the daemon's commands on an IpcServer and bridges its connection threads to the core
 * loop. For most commands the connection's thread decodes the JSON arguments, builds a coroutine
 * and blocks in wait_reply until the loop has finished it or the deadline passes; the coroutine
 * fetches the API object it needs and encodes the result as JSON. The selective-sync commands
 * share one OpenTree, so get_tree has to succeed before the others can work. A few commands only
 * submit work or call a supplied callback and answer at once.
 */
#include "headless/ipc/api_commands.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/accountsapi.h"
#include "api/apibase.h"
#include "api/appapi.h"
#include "api/encode.h"
#include "api/noticeapi.h"
#include "api/progressapi.h"
#include "api/settingsapi.h"
#include "api/shellapi.h"
#include "api/syncprefsapi.h"
#include "api/treeapi.h"
#include "async/control_flow.h"
#include "async/coreloop.h"
#include "async/task.h"
#include "headless/ipc/server.h"
#include "utils/concealed.h"
#include "utils/float_text.h"
#include "utils/log.h"

namespace orvane::headless::ipc {

namespace {

using api::Json;
using async::Task;
using nlohmann::json;
namespace accountsapi = api::accountsapi;
namespace noticeapi = api::noticeapi;
namespace settingsapi = api::settingsapi;
namespace shellapi = api::shellapi;
namespace syncprefsapi = api::syncprefsapi;
namespace treeapi = api::treeapi;

// The selective-sync tree the terminal browser has open; replaced by each get_tree. Touched on
// the core loop only, so connections never race on it.
struct OpenTree {
    // Empty until the first get_tree succeeds, and again while a new get_tree is replacing the old
    // tree.
    std::shared_ptr<treeapi::Tree> tree;
};

// Only a missing key is refused here. An explicit null is handed to decode, whereas opt_arg treats
// null like a missing key.
template <class T>
T arg(const json& args, const char* name) {
    auto it = args.find(name);
    if (it == args.end()) throw api::BadArgument(fmt::format("Missing argument '{}'", name));
    return api::decode<T>(name, Json(*it));
}

// A value that is present but not null still has to decode as T; being optional does not excuse a
// bad value.
template <class T>
std::optional<T> opt_arg(const json& args, const char* name) {
    auto it = args.find(name);
    if (it == args.end() || it->is_null()) return std::nullopt;
    return api::decode<T>(name, Json(*it));
}

// Blocks the connection's thread until the coroutine has run on the loop, at most the deadline.
// A command nobody can answer in time is cancelled, so it never runs later unseen; add_account
// alone goes on (the daemon finishes a login the client gave up waiting for).
Reply wait_reply(Task<Json> task, api::Seconds timeout, const std::string& command,
                 bool cancel_on_timeout = true) {
    // Taken before the task is moved into run, because the timeout branch needs a handle to cancel
    // it by.
    async::TaskRef ref = task.ref();
    async::ThreadFuture<Json> future;
    try {
        future = async::run(std::move(task));
    } catch (const async::LoopNotRunning&) {
        throw api::ApiUnavailable(fmt::format("{}: the core loop is not running", command));
    }
    if (!future.wait_for(timeout)) {
        if (cancel_on_timeout) api::cancel_on_loop(std::move(ref));
        throw api::ApiTimeout(
            fmt::format("{}: no answer from the core within {} s", command, float_text(timeout.count())));
    }
    // Only cancellation is translated; any other exception that leaves get() goes on to the caller
    // unchanged.
    try {
        return future.get();
    } catch (const async::Cancelled&) {
        throw api::ApiUnavailable(fmt::format("{}: cancelled (the core is stopping)", command));
    }
}

// ---- accounts ----

Task<Json> login_url(accountsapi::Cloud cloud) {
    auto url = co_await accountsapi::get_alternative_login_url(cloud);
    co_return Json(url);
}

// Turns a failed login into the sentence the client shows. Two failures are recognised by name and
// use details from the failure's record; the rest get a general text with the failure's own
// message. Missing record fields fall back to defaults, so building the reply does not depend on
// them.
std::string add_account_failure(const api::ApiFailure& failure, const std::optional<std::string>& path) {
    if (failure.is("ExistingAccountError")) {
        const Json& account = failure.record().value("account", Json::object());
        return fmt::format("Account {} is already being synced.", account.value("email", std::string()));
    }
    if (failure.is("OverlappingPathError")) {
        // The record's path is used only if it is a string. Otherwise the location the client
        // asked for stands in, or an empty text if it gave none.
        const Json& where = failure.record().value("path", Json());
        std::string location = where.is_string() ? where.get<std::string>() : path.value_or("");
        return fmt::format("Chosen location {} is already being synced. Please choose another location.",
                           location);
    }
    return fmt::format("Sorry, an error occurred: {}", failure.what());
}

// The failures caught here become ordinary reply text, so the client gets a string either way and
// has to read it to tell success from failure.
Task<Json> add_account(accountsapi::Cloud cloud, ConcealedStr code, std::optional<std::string> path,
                       std::optional<syncprefsapi::ExportOption> option) {
    std::string reply;
    try {
        // path is passed without a move because add_account_failure may still need it after the
        // call has failed. code is not needed again and is moved.
        auto account = co_await accountsapi::headless_setup(cloud, std::move(code), path, option);
        reply = fmt::format("Account {} successfully added!", account.email);
    } catch (const api::ApiFailure& failure) {
        reply = add_account_failure(failure, path);
    } catch (const std::exception& e) {
        reply = fmt::format("Sorry, an error occurred: {}", e.what());
    }
    co_return Json(reply);
}

Task<Json> accounts() {
    auto all = co_await accountsapi::get_all();
    co_return api::encode(all);
}

// ---- sync preferences ----

Task<std::shared_ptr<syncprefsapi::SyncPreferences>> prefs_of(std::string account_id) {
    // Turns absent preferences into an IpcError, so the commands below can use the pointer without
    // checking it.
    auto prefs = co_await syncprefsapi::get_sync_preferences(account_id);
    if (!prefs) throw IpcError(fmt::format("Account {} has no sync preferences", account_id));
    co_return prefs;
}

Task<Json> export_option(std::string account_id) {
    // The local pointer shares ownership of the preferences while the coroutine is suspended in
    // the next call.
    auto prefs = co_await prefs_of(std::move(account_id));
    auto option = co_await prefs->get_export_option();
    co_return api::encode(option);
}

// The reply true is reached only if saving did not throw; a failure travels to the client's thread
// through wait_reply instead. The other save commands work the same way.
Task<Json> save_export_option(std::string account_id, syncprefsapi::ExportOption option) {
    auto prefs = co_await prefs_of(std::move(account_id));
    co_await prefs->save_export_option(option);
    co_return Json(true);
}

Task<Json> ignore_rules(std::string account_id) {
    auto prefs = co_await prefs_of(std::move(account_id));
    auto rules = co_await prefs->get_ignore_rules();
    co_return Json(rules);
}

Task<Json> save_ignore_rules(std::string account_id, std::string rules) {
    auto prefs = co_await prefs_of(std::move(account_id));
    co_await prefs->save_ignore_rules(std::move(rules));
    co_return Json(true);
}

Task<Json> conflict_resolution(std::string account_id) {
    auto prefs = co_await prefs_of(std::move(account_id));
    auto options = co_await prefs->get_conflict_resolution_option();
    co_return api::encode(options);
}

Task<Json> save_conflict_resolution(std::string account_id, syncprefsapi::ConflictResolution options) {
    auto prefs = co_await prefs_of(std::move(account_id));
    co_await prefs->save_conflict_resolution_option(std::move(options));
    co_return Json(true);
}

// ---- shell ----

Task<std::shared_ptr<shellapi::Shell>> shell() {
    // Asked for anew by every command that needs it, so no shell pointer is kept between commands.
    // An absent shell becomes an IpcError.
    auto s = co_await shellapi::get_shell();
    if (!s) throw IpcError("The shell is not available");
    co_return s;
}

Task<Json> app_status() {
    auto s = co_await shell();
    auto status = co_await s->get_app_status();
    co_return api::encode(status);
}

Task<Json> file_status(std::string path) {
    auto s = co_await shell();
    auto status = co_await s->get_status(std::move(path));
    co_return api::encode(status);
}

// Replies with null when there is no menu for the path, else with a two-element array: the menu
// title, then a list of title and action pairs. A menu "M" with the items "A" and "B" becomes
// ["M", [["A", action], ["B", action]]]. Clients read it by position, so the order is part of the
// protocol.
Task<Json> context_menu(std::string path) {
    auto s = co_await shell();
    auto menu = co_await s->get_context_menu(std::move(path));
    if (!menu) co_return Json(nullptr);
    Json items = Json::array();
    for (const auto& item : menu->items) {
        Json pair = Json::array();
        pair.push_back(item.title);
        pair.push_back(api::encode(item.action));
        items.push_back(std::move(pair));
    }
    Json out = Json::array();
    out.push_back(menu->title);
    out.push_back(std::move(items));
    co_return out;
}

// There is no result to report, so null stands for completion; failures arrive as exceptions.
Task<Json> shell_action(std::string path, std::string method) {
    auto s = co_await shell();
    co_await s->do_action(std::move(path), std::move(method));
    co_return Json(nullptr);
}

// Returns the plain list rather than Json because the server's update source uses it directly,
// without wait_reply. Only change_status is taken from the update.
Task<std::vector<std::string>> next_shell_update() {
    auto s = co_await shell();
    auto update = co_await s->get_update();
    co_return std::move(update.change_status);
}

// ---- feeds ----

Task<Json> progress_items() {
    auto feed = co_await api::progressapi::get_progress_feed();
    auto items = co_await feed->get_progress_items();
    co_return api::encode(items);
}

Task<Json> notices() {
    // Conflicts are left out here because get_conflicts reports them separately.
    static constexpr noticeapi::NoticeType TYPES[] = {noticeapi::NoticeType::ERROR,
                                                      noticeapi::NoticeType::ACTION};
    auto feed = co_await noticeapi::get_notice_feed();
    Json out = Json::object();
    for (auto type : TYPES) {
        // Built anew for each type, since the call takes the vector by move. One query per type is
        // what lets the reply group the notices under the type's text.
        std::vector<noticeapi::NoticeType> types(1, type);
        auto found = co_await feed->get_notices(std::move(types));
        // Set even when nothing was found, so both keys are present in every successful reply.
        out[std::string(to_text(type))] = api::encode(found);
    }
    co_return out;
}

// Replies with the encoded notices directly, not keyed by type as notices() does, because only one
// type is asked for.
Task<Json> conflicts() {
    auto feed = co_await noticeapi::get_notice_feed();
    std::vector<noticeapi::NoticeType> types(1, noticeapi::NoticeType::CONFLICT);
    auto found = co_await feed->get_notices(std::move(types));
    co_return api::encode(found);
}

Task<Json> choose_notice_option(int64_t notice_id, std::string option_id) {
    auto feed = co_await noticeapi::get_notice_feed();
    co_await feed->choose_option(notice_id, std::move(option_id));
    co_return Json(true);
}

Task<Json> retry_all() {
    auto feed = co_await noticeapi::get_notice_feed();
    co_await feed->retry_all();
    co_return Json(true);
}

Task<Json> dismiss_all() {
    auto feed = co_await noticeapi::get_notice_feed();
    co_await feed->dismiss_all();
    co_return Json(true);
}

// ---- selective-sync tree ----

std::shared_ptr<treeapi::Tree> open_tree(const OpenTree& holder) {
    // Returns a shared pointer of its own, so a command keeps working on the tree it started with
    // even if a get_tree empties or replaces the holder while that command is suspended.
    if (!holder.tree) throw IpcError("No selective-sync tree is open: send get_tree first");
    return holder.tree;
}

Task<Json> get_tree(std::shared_ptr<OpenTree> holder, std::string account_id, treeapi::TreeId tree_id) {
    // The holder is emptied before the first suspension. Commands that run while the old tree is
    // closing are told that none is open instead of reaching a tree on its way out, and the same
    // holds afterwards if opening the new one fails.
    if (auto previous = std::exchange(holder->tree, nullptr)) {
        std::exception_ptr error;
        try {
            co_await previous->close();
        } catch (const std::exception&) {
            error = std::current_exception();
        }
        // A failed close is only logged; it must not keep the client from opening another tree.
        if (error) log::warning_exc(error, "While closing the previous selective-sync tree");
    }
    auto tree = co_await treeapi::get_tree(std::move(account_id), tree_id);
    if (!tree) throw IpcError("No selective-sync tree was opened");
    // Recorded before it is read, so that a failed read still leaves it to be closed by the next.
    holder->tree = tree;
    auto nodes = co_await tree->get_nodes();
    // Three values read by position: auto_sync_partial, download_new_children and the encoded
    // sync_path of the root. Adding a field anywhere but at the end would shift what clients read.
    Json out = Json::array();
    out.push_back(nodes.root.auto_sync_partial);
    out.push_back(nodes.root.download_new_children);
    out.push_back(api::encode(nodes.root.sync_path));
    co_return out;
}

Task<Json> tree_nodes(std::shared_ptr<OpenTree> holder, int64_t parent_id, bool wait_for_children) {
    auto tree = open_tree(*holder);
    auto children = co_await tree->browse(parent_id, wait_for_children);
    // The parent's own node is removed if browse lists it. With parent_id 7, the nodes 7, 8 and 9
    // become 8 and 9, so a client walking down the tree does not meet the folder inside itself.
    std::erase_if(children, [parent_id](const treeapi::ItemNode& n) { return n.id == parent_id; });
    co_return api::encode(children);
}

// Shared by the commands that change a choice, so that their reply already carries the resulting
// status and the client needs no second request.
Task<Json> selsync_status_of(std::shared_ptr<treeapi::Tree> tree) {
    auto status = co_await tree->get_selsync_status();
    co_return api::encode(status);
}

Task<Json> set_sync_option(std::shared_ptr<OpenTree> holder, int64_t node_id, treeapi::SyncOption option) {
    auto tree = open_tree(*holder);
    co_await tree->set_sync_option(node_id, option);
    // Reads from the same pointer that was just changed, not from the holder, which may have been
    // given another tree in the meantime.
    co_return co_await selsync_status_of(tree);
}

Task<Json> set_auto_sync_partial(std::shared_ptr<OpenTree> holder, bool value) {
    auto tree = open_tree(*holder);
    co_await tree->set_auto_sync_partial(value);
    co_return co_await selsync_status_of(tree);
}

Task<Json> set_download_new_root_children(std::shared_ptr<OpenTree> holder, bool value) {
    auto tree = open_tree(*holder);
    co_await tree->set_download_new_root_children(value);
    co_return co_await selsync_status_of(tree);
}

Task<Json> selsync_status(std::shared_ptr<OpenTree> holder) {
    auto tree = open_tree(*holder);
    co_return co_await selsync_status_of(tree);
}

// Answers true and not the status, unlike the set commands; a client that wants the status
// afterwards has to send get_selsync_status.
Task<Json> reset_sync_options(std::shared_ptr<OpenTree> holder) {
    auto tree = open_tree(*holder);
    co_await tree->reset_sync_options();
    co_return Json(true);
}

Task<Json> save_sync_options(std::shared_ptr<OpenTree> holder) {
    auto tree = open_tree(*holder);
    co_await tree->save_sync_options();
    co_return Json(true);
}

Task<Json> check_overlapping_path(std::shared_ptr<OpenTree> holder, std::string path) {
    auto tree = open_tree(*holder);
    bool valid = true;
    try {
        co_await tree->check_overlapping_path(std::move(path));
    } catch (const api::ApiFailure& failure) {
        // Only these two failures mean that the path is unsuitable and give false. Anything else
        // is thrown on, so that an unrelated error is not mistaken for a verdict on the path.
        if (!failure.is("InvalidPathError") && !failure.is("OverlappingPathError")) throw;
        valid = false;
    }
    co_return Json(valid);
}

Task<Json> set_base_path(std::shared_ptr<OpenTree> holder, std::string location) {
    auto tree = open_tree(*holder);
    co_await tree->set_base_path(std::move(location));
    co_return Json(true);
}

// The client chooses the node and the location; the remaining arguments, including the two-way
// mode, are fixed here.
Task<Json> sync_to_location(std::shared_ptr<OpenTree> holder, int64_t node_id, std::string location) {
    auto tree = open_tree(*holder);
    co_await tree->sync_to_location(node_id, std::move(location), false, treeapi::SyncMode::TWO_WAY);
    co_return Json(true);
}

// ---- application settings ----

Task<std::shared_ptr<settingsapi::AppSettings>> app_settings() {
    // Like prefs_of and shell, it replaces an absent object with an IpcError so that callers can
    // use the result unchecked.
    auto settings = co_await settingsapi::get_app_settings();
    if (!settings) throw IpcError("The application settings are not available");
    co_return settings;
}

Task<Json> all_settings() {
    auto settings = co_await app_settings();
    // An object keyed by each setting's text form, while get_app_setting replies with the bare
    // value.
    Json out = Json::object();
    for (auto& [key, value] : settings->get_settings()) out[std::string(to_text(key))] = std::move(value);
    co_return out;
}

// Only fetching the settings object suspends; the read itself is a plain call made on the core
// loop.
Task<Json> one_setting(settingsapi::AppSetting key) {
    auto settings = co_await app_settings();
    co_return settings->get_setting(key);
}

Task<Json> save_setting(settingsapi::AppSetting key, Json value) {
    auto settings = co_await app_settings();
    settings->save_setting(key, std::move(value));
    co_return Json(true);
}

// Only mode is required. The other fields stay unset when they are missing or null, and no
// combination is checked here, for example a mode that would need a host.
settingsapi::ProxyConfig proxy_from(const json& args) {
    settingsapi::ProxyConfig config;
    config.mode = arg<settingsapi::ProxyMode>(args, "mode");
    config.type = opt_arg<settingsapi::ProxyType>(args, "type");
    config.host = opt_arg<std::string>(args, "host");
    config.port = opt_arg<int64_t>(args, "port");
    config.username = opt_arg<std::string>(args, "username");
    config.password = opt_arg<ConcealedStr>(args, "password");
    // The port is decoded as a 64-bit number so that an oversized value arrives whole and is
    // refused here. 1 and 65535 pass, 0 and 65536 do not, and an absent port is not checked.
    if (config.port && (*config.port < 1 || *config.port > 65535))
        throw api::BadArgument(fmt::format("Invalid value for 'port': {} is not a port number", *config.port));
    return config;
}

}  // namespace

// Fills the server's command table and sets its two shell hooks. The commands outlive this call,
// so they hold what they need by value: the timeout, the callbacks and a share of the one tree
// holder, which makes an open tree common to all connections.
void install_api_commands(IpcServer& server, ApiCommandOptions options) {
    const api::Seconds timeout = options.timeout;
    auto tree = std::make_shared<OpenTree>();
    CommandTable& table = server.commands();

    // make decodes the arguments on the connection's thread (a bad one never reaches the core)
    // and returns the coroutine that does the command's core part.
    auto waited = [&table, timeout](const std::string& name, std::function<Task<Json>(const json&)> make,
                                    bool cancel_on_timeout = true) {
        // The stored function copies or moves in everything it uses. The reference to the table
        // belongs to the outer helper alone, which is not used after this function returns.
        table.provide(name, [name, make = std::move(make), timeout,
                             cancel_on_timeout](const json& args) -> std::optional<Reply> {
            // make runs first, on this thread, so a BadArgument leaves before anything is handed
            // to the loop and the deadline covers only the core's part.
            return wait_reply(make(args), timeout, name, cancel_on_timeout);
        });
    };

    // The callback may be empty, in which case the command does nothing and still answers true.
    table.provide("show", [show = options.show](const json&) -> std::optional<Reply> {
        if (show) show();
        return Reply(true);
    });
    table.provide("hide", [hide = options.hide](const json&) -> std::optional<Reply> {
        if (hide) hide();
        return Reply(true);
    });
    // Submitted, not waited for.
    table.provide("pause", [](const json&) -> std::optional<Reply> {
        api::appapi::set_paused.submit(true);
        return Reply(true);
    });
    table.provide("resume", [](const json&) -> std::optional<Reply> {
        api::appapi::set_paused.submit(false);
        return Reply(true);
    });
    // account_id is decoded before the submit, so a missing one is reported to the client. The
    // true that follows says only that the removal was handed over, not that it has finished.
    table.provide("remove_account", [](const json& args) -> std::optional<Reply> {
        accountsapi::remove_account.submit(arg<std::string>(args, "account_id"));
        return Reply(true);
    });

    waited("get_login_url", [](const json& a) { return login_url(arg<accountsapi::Cloud>(a, "cloud")); });
    // Passes false for cancel_on_timeout. After the deadline the client gets a timeout error while
    // the setup runs on, and the sentence it finally produces has no reader; get_accounts shows
    // whether the account was added.
    waited(
        "add_account",
        [](const json& a) {
            return add_account(arg<accountsapi::Cloud>(a, "cloud"), arg<ConcealedStr>(a, "auth_code"),
                               opt_arg<std::string>(a, "path"),
                               opt_arg<syncprefsapi::ExportOption>(a, "export_option"));
        },
        false);
    waited("get_accounts", [](const json&) { return accounts(); });

    waited("get_export_option", [](const json& a) { return export_option(arg<std::string>(a, "account_id")); });
    waited("set_export_option", [](const json& a) {
        return save_export_option(arg<std::string>(a, "account_id"),
                                  arg<syncprefsapi::ExportOption>(a, "export_option"));
    });
    waited("get_ignore_rules", [](const json& a) { return ignore_rules(arg<std::string>(a, "account_id")); });
    waited("set_ignore_rules", [](const json& a) {
        return save_ignore_rules(arg<std::string>(a, "account_id"), arg<std::string>(a, "ignore_rules"));
    });
    // Goes through the same coroutine as set_ignore_rules, so an account without preferences fails
    // in the same way for both.
    waited("clear_ignore_rules",
           [](const json& a) { return save_ignore_rules(arg<std::string>(a, "account_id"), std::string()); });
    waited("get_conflict_resolution",
           [](const json& a) { return conflict_resolution(arg<std::string>(a, "account_id")); });
    waited("set_conflict_resolution", [](const json& a) {
        return save_conflict_resolution(arg<std::string>(a, "account_id"),
                                        arg<syncprefsapi::ConflictResolution>(a, "conflict_resolution"));
    });

    waited("get_app_status", [](const json&) { return app_status(); });
    waited("get_file_status", [](const json& a) { return file_status(arg<std::string>(a, "full_path")); });
    waited("context_menu_items", [](const json& a) { return context_menu(arg<std::string>(a, "full_path")); });

    waited("get_progress_items", [](const json&) { return progress_items(); });
    waited("get_notices", [](const json&) { return notices(); });
    waited("get_conflicts", [](const json&) { return conflicts(); });
    waited("choose_notice_option", [](const json& a) {
        return choose_notice_option(arg<int64_t>(a, "notice_id"), arg<std::string>(a, "option_id"));
    });
    waited("retry_all", [](const json&) { return retry_all(); });
    waited("dismiss_all", [](const json&) { return dismiss_all(); });

    // Each tree command captures the same shared holder, not the tree, so it sees whichever tree
    // is open when its coroutine runs.
    waited("get_tree", [tree](const json& a) {
        return get_tree(tree, arg<std::string>(a, "account_id"), arg<treeapi::TreeId>(a, "tree_id"));
    });
    // wait_for_children counts as false when it is missing or null.
    waited("get_nodes", [tree](const json& a) {
        return tree_nodes(tree, arg<int64_t>(a, "parent_id"),
                          opt_arg<bool>(a, "wait_for_children").value_or(false));
    });
    waited("set_sync_option", [tree](const json& a) {
        return set_sync_option(tree, arg<int64_t>(a, "node_id"), arg<treeapi::SyncOption>(a, "sync_option"));
    });
    waited("set_auto_sync_partial",
           [tree](const json& a) { return set_auto_sync_partial(tree, arg<bool>(a, "value")); });
    waited("set_download_new_root_children",
           [tree](const json& a) { return set_download_new_root_children(tree, arg<bool>(a, "value")); });
    waited("get_selsync_status", [tree](const json&) { return selsync_status(tree); });
    waited("reset_sync_options", [tree](const json&) { return reset_sync_options(tree); });
    waited("save_sync_options", [tree](const json&) { return save_sync_options(tree); });
    waited("check_overlapping_path",
           [tree](const json& a) { return check_overlapping_path(tree, arg<std::string>(a, "path")); });
    waited("set_base_path",
           [tree](const json& a) { return set_base_path(tree, arg<std::string>(a, "new_location")); });
    waited("sync_to_location", [tree](const json& a) {
        return sync_to_location(tree, arg<int64_t>(a, "node_id"), arg<std::string>(a, "location"));
    });

    waited("get_app_settings", [](const json&) { return all_settings(); });
    waited("get_app_setting",
           [](const json& a) { return one_setting(arg<settingsapi::AppSetting>(a, "key")); });
    waited("save_app_setting", [](const json& a) {
        // The value is passed on as raw JSON instead of through arg, so null is accepted as a
        // value and only a missing key is refused. That check comes before the key is decoded, so
        // with both wrong the missing value is the one reported.
        auto value = a.find("value");
        if (value == a.end()) throw api::BadArgument("Missing argument 'value'");
        return save_setting(arg<settingsapi::AppSetting>(a, "key"), Json(*value));
    });
    // Saves a complete configuration under the one proxy key. Fields the client leaves out are
    // sent as unset, not filled in from the earlier configuration, so a client changing only the
    // port has to repeat the rest.
    waited("set_proxy", [](const json& a) {
        return save_setting(settingsapi::AppSetting::PROXY_CONFIG, api::encode(proxy_from(a)));
    });

    // The handler receives the method first, while shell_action takes the path first; both are
    // strings, so the compiler would not notice a swap. The method also serves as the command name
    // in error texts, and the null result is dropped.
    server.set_shell_action_handler([timeout](const std::string& method, const std::string& path) {
        wait_reply(shell_action(path, method), timeout, method);
    });
    // Blocks in the core until the shell publishes; ends (nothing) once the loop stops.
    server.set_shell_update_source([]() -> std::optional<std::vector<std::string>> {
        // No deadline applies, since an update may be long in coming. Both caught exceptions mean
        // that the loop is not running or is stopping and end the source quietly; others, such as
        // the IpcError for an absent shell, reach the server.
        try {
            return async::run(next_shell_update()).get();
        } catch (const async::LoopNotRunning&) {
            return std::nullopt;
        } catch (const async::Cancelled&) {
            return std::nullopt;
        }
    });
}

}  // namespace orvane::headless::ipc
