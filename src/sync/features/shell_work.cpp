/*
 * Turns the hub records of the system and of each syncer into two sets of account ids, a cached
 * tray icon and a queue of shell updates. One watcher follows the system's flags and one follows
 * each syncer; a syncer record first adjusts the sets and then queues the path it concerns.
 * Questions about a path go through locate, which picks a syncer by its base folders, and are then
 * answered by that syncer's STATUS or MENU service. The task methods compute their answer during
 * the call, except get_update, which waits for the queue.
 */
#include "sync/features/shell_work.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <source_location>
#include <utility>

#include "api/appdialogapi.h"
#include "fs/naming.h"
#include "sync/engine/changer_works.h"
#include "sync/engine/node_work.h"
#include "sync/engine/placement_works.h"
#include "sync/engine/records.h"
#include "sync/engine/supervisor.h"
#include "sync/engine/syncer.h"
#include "sync/engine/syncer_system.h"
#include "sync/engine/update_records.h"
#include "sync/engine/vars.h"
#include "sync/features/shell_services.h"
#include "sync/features/syncer_watch.h"
#include "utils/log.h"

namespace orvane::sync {

namespace {

using api::desktopapi::TrayIcon;
using api::shellapi::AppStatus;

// The argument is computed before the task exists, so the finished task needs nothing from the
// shell.
template <class T>
async::Task<T> shell_ready(T value) {
    co_return value;
}

async::Task<void> shell_done() {
    co_return;
}

// The source location is taken here, inside the helper, so the message is what tells one failed
// operation from another.
void shell_debug(std::exception_ptr error, std::string message) {
    log::write(log::Level::DEBUG, std::move(message), std::source_location::current(), error);
}

async::Task<void> shell_set_icon(TrayIcon icon) {
    co_await api::desktopapi::set_tray_icon(icon);
}

async::Task<void> shell_add_to_orvane(std::string path) {
    co_await api::appdialogapi::add_to_orvane(std::move(path));
}

// The item's live path, for the node work of a changer work; nothing for the supervisor.
std::optional<std::string> shell_node_path(Syncer& syncer, NodeWork& node) {
    // Empty is not the same as nullopt: nullopt ends on_syncer_record early, while an empty path
    // goes on to queue_changed.
    if (node.is_supervisor()) return std::string();
    auto* item = dynamic_cast<ChangeSyncedItem*>(&node.work());
    if (!item || !syncer.has_var(SUPERVISOR)) return std::nullopt;
    return syncer.get_var(SUPERVISOR)->get_live_path(item->synced_id());
}

// No changer work is running under the supervisor (its services and prompts do not count).
bool shell_supervisor_idle(const NodeWork& supervisor) {
    // Only sub-tasks registered under the "name" key are looked at; with none of them left the
    // supervisor counts as idle.
    for (const auto& task : supervisor.work().subs().get_all_per("name"))
        if (!task.done()) return false;
    return true;
}

}  // namespace

// The first match wins: online and not paused, with both a prompt and a busy account, gives ALERT,
// not SYNCING.
TrayIcon shell_tray_icon(bool online, bool paused, bool any_prompt, bool any_busy) {
    if (!online) return TrayIcon::OFFLINE;
    if (paused) return TrayIcon::PAUSED;
    if (any_prompt) return TrayIcon::ALERT;
    if (any_busy) return TrayIcon::SYNCING;
    return TrayIcon::SYNCED;
}

// Keeps the same order as shell_tray_icon so that status and icon agree; a prompt is reported as
// ERROR here.
AppStatus shell_app_status(bool online, bool paused, bool any_prompt, bool any_busy) {
    if (!online) return AppStatus::OFFLINE;
    if (paused) return AppStatus::PAUSED;
    if (any_prompt) return AppStatus::ERROR;
    if (any_busy) return AppStatus::SYNCING;
    return AppStatus::SYNCED;
}

std::shared_ptr<Shell> Shell::self() {
    return std::static_pointer_cast<Shell>(shared_from_this());
}

// Null when the group is not a SyncerSystem; the icon then stays as it is and the application
// status reads OFFLINE.
std::shared_ptr<SyncerSystem> Shell::system() const {
    return std::dynamic_pointer_cast<SyncerSystem>(group_ptr());
}

// ---- the work ----

async::Task<void> Shell::_do() {
    auto me = self();
    std::weak_ptr<Shell> weak = me;
    // Has to be started before follow_syncers is awaited, because that call loops until it is
    // cancelled.
    subs().add(async::spawn(watch_system(me), "shell: system"));
    SyncerWatcher watch = [me](std::shared_ptr<Syncer> syncer) {
        return watch_syncer(me, std::move(syncer));
    };
    auto removed = [weak](std::shared_ptr<Syncer> syncer) {
        if (auto s = weak.lock()) s->forget(*syncer);
    };
    auto booted = [](std::shared_ptr<Syncer> syncer) { ensure_shell_services(*syncer); };
    co_await follow_syncers(me, system(), std::move(watch), std::move(removed), std::move(booted));
}

async::Task<void> Shell::watch_system(std::shared_ptr<Shell> self) {
    // Subscribed before the first icon is computed, so no pause or network change falls between
    // the two.
    auto subscription = self->group().hub().subscribe<PausedUpdate, NetworkUpdate>();
    self->update_tray_icon();
    for (;;) {
        co_await subscription.next();
        // The record's content is not used: the flags are read again from the system.
        self->update_tray_icon();
    }
}

async::Task<void> Shell::watch_syncer(std::shared_ptr<Shell> self, std::shared_ptr<Syncer> syncer) {
    auto subscription = syncer->hub().subscribe<WorkAdded, WorkDone, PromptChanged>();
    for (;;) {
        auto record = co_await subscription.next();
        self->on_syncer_record(*syncer, *record);
    }
}

void Shell::on_syncer_record(Syncer& syncer, const HubRecord& record) {
    // The cast is unchecked and relies on watch_syncer subscribing only to node work records;
    // another kind of record added there would break it.
    const auto& update = static_cast<const NodeWorkUpdate&>(record);
    if (!update.node_work) return;
    NodeWork& node = *update.node_work;
    const std::string account = syncer.account()->id;
    const auto* added = dynamic_cast<const WorkAdded*>(&record);
    const auto* done = dynamic_cast<const WorkDone*>(&record);
    if (update.is_supervisor()) {
        if (added) {
            busy_.insert(account);
        } else if (done) {
            // While a sibling still runs, both sets stay as they are. With works a and b, the end
            // of a leaves the account busy, and the end of b clears it and settles whether a
            // prompt remains.
            if (shell_supervisor_idle(node)) {
                busy_.erase(account);
                if (node.has_prompt())
                    prompted_.insert(account);
                else
                    prompted_.erase(account);
            }
        } else {
            // A prompt makes the account busy; an answered one leaves it busy only while works
            // still run, since no WorkDone may follow to clear it.
            const bool prompt = node.has_prompt();
            // With a prompt the account lands in both sets, and the icon shows ALERT because
            // prompts rank above busy.
            if (prompt || !shell_supervisor_idle(node))
                busy_.insert(account);
            else
                busy_.erase(account);
            if (prompt)
                prompted_.insert(account);
            else
                prompted_.erase(account);
        }
        update_tray_icon();
    }
    // A finished mount or move of a top item can bring a new base folder, which is announced
    // before the status change of the same record is queued.
    if (done && (std::dynamic_pointer_cast<MountTopItem>(done->work) ||
                 std::dynamic_pointer_cast<MoveTopItem>(done->work))) {
        auto top = std::dynamic_pointer_cast<SyncedFileWork>(done->work);
        std::optional<std::string> path;
        try {
            if (syncer.has_var(SUPERVISOR))
                path = syncer.get_var(SUPERVISOR)->get_live_path(top->synced_id());
        } catch (const std::exception&) {
            // A failure here costs only the base folder announcement; the status change below is
            // still tried.
            shell_debug(std::current_exception(), "While finding a new base folder");
        }
        if (path) {
            ShellUpdate base;
            base.add_base.push_back(*path);
            updates_.put_nowait(std::move(base));
        }
    }
    std::optional<std::string> path;
    try {
        path = shell_node_path(syncer, node);
    } catch (const std::exception&) {
        shell_debug(std::current_exception(), "While finding the path of a changed status");
    }
    if (!path) return;
    std::string child;
    if (added) child = added->name;
    if (done) child = done->name;
    queue_changed(child.empty() ? *path : (std::filesystem::path(*path) / child).string());
}

void Shell::queue_changed(std::string path) {
    // The supervisor's own changes have no path a file manager could show.
    if (path.empty()) return;
    ShellUpdate update;
    update.change_status.push_back(std::move(path));
    updates_.put_nowait(std::move(update));
}

// Without this, an account removed while busy or showing a prompt would hold the icon at SYNCING
// or ALERT.
void Shell::forget(Syncer& syncer) {
    const std::string account = syncer.account()->id;
    busy_.erase(account);
    prompted_.erase(account);
    update_tray_icon();
}

void Shell::update_tray_icon() {
    auto sys = system();
    if (!sys) return;
    TrayIcon icon =
        shell_tray_icon(sys->is_online(), sys->is_paused(), !prompted_.empty(), !busy_.empty());
    // Called on every supervisor record, so an unchanged icon stops here. The initial NORMAL is
    // not among the results of shell_tray_icon, so the first call gets past.
    if (icon == icon_) return;
    // Stored in headless mode too, which keeps tray_icon() current there.
    icon_ = icon;
    // Only the desktop edition shows an icon: a call nobody answers would wait for ever.
    if (!sys->is_headless()) async::spawn(shell_set_icon(icon), "set tray icon");
}

// ---- answers ----

AppStatus Shell::app_status() const {
    auto sys = system();
    if (!sys) return AppStatus::OFFLINE;
    return shell_app_status(sys->is_online(), sys->is_paused(), !prompted_.empty(), !busy_.empty());
}

std::vector<std::string> Shell::base_paths() {
    std::vector<std::string> paths;
    try {
        for (const auto& syncer : system()->syncers()) {
            std::vector<std::string> own = syncer->get_base_paths();
            ensure_shell_services(*syncer);
            if (syncer->has_var(STATUS)) {
                auto more = syncer->get_var(STATUS)->get_base_paths();
                own.insert(own.end(), more.begin(), more.end());
            }
            // Drops exact duplicates and keeps the order in which paths were first seen.
            for (auto& path : own)
                if (std::find(paths.begin(), paths.end(), path) == paths.end())
                    paths.push_back(std::move(path));
        }
    } catch (const std::exception&) {
        shell_debug(std::current_exception(), "While getting base paths");
        // One failing syncer empties the whole answer, including paths already gathered from
        // others.
        return {};
    }
    return paths;
}

// The service name serves only the log message. STATUS is required even for menu requests, since
// it is the service that resolves locations.
std::optional<Shell::Target> Shell::locate(const std::string& path, const char* service_name) {
    try {
        std::shared_ptr<Syncer> found;
        std::filesystem::path best;
        for (const auto& syncer : system()->syncers()) {
            ensure_shell_services(*syncer);
            if (!syncer->has_var(STATUS)) continue;
            std::vector<std::string> bases = syncer->get_base_paths();
            auto more = syncer->get_var(STATUS)->get_base_paths();
            bases.insert(bases.end(), more.begin(), more.end());
            for (const auto& base : bases) {
                if (!fs::is_same_or_below(path, base)) continue;
                std::filesystem::path candidate(base);
                // Paths compare element by element and a prefix sorts lower, so for
                // /data/Team/Art/x the base /data/Team/Art beats /data/Team. When two syncers have
                // the same base, the first one found stays.
                if (!found || candidate > best) {
                    found = syncer;
                    best = std::move(candidate);
                }
            }
        }
        if (!found) return std::nullopt;
        // The best base only chose the syncer; its service gets the full path and may still know
        // no location for it.
        auto location = found->get_var(STATUS)->find_location(path);
        if (!location) return std::nullopt;
        return Target{found, location->first, location->second};
    } catch (const std::exception&) {
        shell_debug(std::current_exception(),
                    fmt::format("While getting service {} for path", service_name));
        return std::nullopt;
    }
}

// A path outside every account and a failing service both give UNKNOWN, so no exception derived
// from std::exception reaches the caller.
api::shellapi::Status Shell::status(const std::string& path) {
    try {
        auto target = locate(path, "STATUS");
        if (!target) return Status::UNKNOWN;
        return target->syncer->get_var(STATUS)->get_status_by_location(target->root_id,
                                                                       target->relative_path);
    } catch (const std::exception&) {
        shell_debug(std::current_exception(), "While getting status for path");
        return Status::UNKNOWN;
    }
}

std::optional<api::shellapi::ContextMenu> Shell::context_menu(const std::string& path) {
    try {
        auto target = locate(path, "MENU");
        // A path no account answers for gets a one-entry menu offering to add it, while a located
        // path without a MENU service gets no menu.
        if (!target) return ContextMenu{"Orvane", {{"Sync", std::string(ADD_TO_ORVANE)}}};
        if (!target->syncer->has_var(MENU)) return std::nullopt;
        return target->syncer->get_var(MENU)->get_context_menu_by_location(target->root_id,
                                                                           target->relative_path);
    } catch (const std::exception&) {
        shell_debug(std::current_exception(), "While getting context menu for path");
        return std::nullopt;
    }
}

async::Task<std::vector<std::string>> Shell::get_base_paths() {
    return shell_ready(base_paths());
}

async::Task<std::optional<api::shellapi::ContextMenu>> Shell::get_context_menu(std::string path) {
    return shell_ready(context_menu(path));
}

async::Task<api::shellapi::AppStatus> Shell::get_app_status() {
    return shell_ready(app_status());
}

async::Task<api::shellapi::Status> Shell::get_status(std::string path) {
    return shell_ready(status(path));
}

// Follows the same cases as context_menu; for a path that is not located, any action but
// ADD_TO_ORVANE is ignored.
async::Task<void> Shell::do_action(std::string path, std::string action) {
    try {
        auto target = locate(path, "MENU");
        if (target) {
            if (target->syncer->has_var(MENU))
                target->syncer->get_var(MENU)->do_menu_action_by_location(action, target->root_id,
                                                                          target->relative_path);
        } else if (action == ADD_TO_ORVANE) {
            // Spawned rather than awaited, so the caller's task is finished without waiting for
            // the dialog.
            async::spawn(shell_add_to_orvane(path), "add to orvane");
        }
    } catch (const std::exception&) {
        shell_debug(std::current_exception(), "While doing context menu action for path");
    }
    return shell_done();
}

// Each queued update goes to one call, so a caller must ask again after every answer.
async::Task<api::shellapi::ShellUpdate> Shell::get_update() {
    return next_update(self());
}

async::Task<api::shellapi::ShellUpdate> Shell::next_update(std::shared_ptr<Shell> self) {
    // The waiting call holds the shell, and with it the queue.
    co_return co_await self->updates_.get();
}

}  // namespace orvane::sync
