/*
 * Plays a history against a running syncer, step by step, and judges what is left. A local step
 * changes the disk and then sends the watcher event for it, a cloud step calls the fake Drive as
 * another user, and a daemon step pauses, restarts or disturbs the engine; virtual time passes
 * between them. Along the way `written_` collects each content by its md5, and `spared_` those
 * that the history itself wiped out. At the end the engine must come to rest before the two trees
 * are compared and each written content is looked for. The order matters: contents are spared
 * right after the step that destroyed them, and `settle` comes before `check`.
 */
#include "history_run.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

namespace orvane::sync::testing {

namespace {

using api::syncprefsapi::ConflictCase;
using api::syncprefsapi::ConflictResolutionOption;

// Gives "" for a name at the top, which is what ends the loops that climb from a path through its
// folders.
std::string parent_of(const std::string& rel) {
    const auto slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}
std::string name_of(const std::string& rel) {
    const auto slash = rel.rfind('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}
// An empty folder means the top, so the result has no leading slash; cloud paths get theirs added
// where they are used.
std::string join(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}
// Flips just the first letter of the last part: "a/f1.txt" gives "a/F1.txt". A name that starts
// with a digit comes back unchanged, and the callers then skip the step.
std::string flip_case(const std::string& rel) {
    std::string name = name_of(rel);
    if (name.empty()) return rel;
    name[0] = std::isupper(static_cast<unsigned char>(name[0]))
                  ? static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])))
                  : static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    return join(parent_of(rel), name);
}
// "a (2)/f (3).txt" -> "a/f.txt": the names the engine makes free.
std::string plain_name(const std::string& name) {
    // The extension starts at the first dot, so "x (2).tar.gz" splits into "x (2)" and ".tar.gz"
    // and loses its number like any other name.
    const auto dot = name.find('.');
    const std::string stem = name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    const auto open = stem.rfind(" (");
    // An empty stem (a name like ".x") has no " (" and leaves at the first test, before `back()`
    // could be called on it.
    if (open == std::string::npos || stem.back() != ')') return name;
    // For "f (3)" the size is 5 and `open` is 1, so one character is taken from index 3: "3". For
    // "f ()" the length is 0, and the name is kept as it is.
    const std::string digits = stem.substr(open + 2, stem.size() - open - 3);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return name;
    return stem.substr(0, open) + ext;
}
// Works part by part, since a folder may have been given a number as well as a file.
std::string plain_path(const std::string& rel) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const auto slash = rel.find('/', start);
        out += plain_name(rel.substr(start, slash == std::string::npos ? slash : slash - start));
        if (slash == std::string::npos) return out;
        out += "/";
        start = slash + 1;
    }
}
// The added slash keeps "ab" from counting as something below "a".
bool same_or_below(const std::string& path, const std::string& folder) {
    return path == folder || path.rfind(folder + "/", 0) == 0;
}

// Both arguments are taken by value: they live in the coroutine's frame, so the syncer and the
// options last until the save is done.
async::Task<void> save_conflict_options(std::shared_ptr<DriveSyncer> syncer,
                                        api::syncprefsapi::ConflictResolution options) {
    auto prefs = syncer->get_sync_preferences();
    co_await prefs->save_conflict_resolution_option(options);
}

// Lets the other tasks of the loop run for a number of turns without asking for virtual time to
// pass, which places a step finely within a running transfer.
async::Task<void> spin(int turns) {
    for (int i = 0; i < turns; ++i) co_await async::yield_now();
}

}  // namespace

// Calls the fixture's `SetUp` and `TearDown` by hand, so one test can play many histories, each on
// a fixture of its own. A start that fails is reported as a result and is still torn down.
RunResult HistoryRun::run_one(std::uint64_t seed, const std::vector<randomized::Step>& steps) {
    HistoryRun run(seed);
    run.SetUp();
    RunResult result;
    // A fatal assertion inside `SetUp` just returns from it, so the failure has to be asked for
    // here before the syncer is touched.
    if (::testing::Test::HasFatalFailure() || !run.syncer ||
        run.syncer->state() != SyncerState::SYNCING) {
        result.failure = "the syncer did not start";
    } else {
        result = run.execute(steps);
    }
    run.TearDown();
    return result;
}

// Returns the trace whether or not the run failed. Once `failure` is set the later stages are
// passed over, so the first failure is the one reported.
RunResult HistoryRun::execute(const std::vector<Step>& steps) {
    const bool print_log = std::getenv("ORVANE_LOG") != nullptr;
    log_sink_ = log::add_sink([this, print_log](const log::Record& r) {
        if (print_log)
            std::cerr << "LOG " << static_cast<int>(r.level) << " [" << r.task_name << "] " << r.message
                      << (r.exc_text.empty() ? "" : "\n    " + r.exc_text.substr(0, 400)) << "\n";
        // Warnings and worse are kept for the failure text, at most 200 of them, so that an engine
        // stuck in a loop cannot fill the memory.
        if (r.level < log::Level::WARNING) return;
        std::lock_guard lock(warnings_mu_);
        if (warnings_.size() < 200) warnings_.push_back(r.message);
    });
    // The user's standing answers to conflicts, drawn from the seed.
    std::mt19937_64 prefs_rng(seed_ ^ 0x5eedf00dULL);
    api::syncprefsapi::ConflictResolution options;
    // One draw for each case, in this order: changing the list would give old seeds other answers.
    for (auto c : {ConflictCase::LOCAL_EDIT_CLOUD_EDIT, ConflictCase::LOCAL_EDIT_CLOUD_DELETE,
                   ConflictCase::LOCAL_DELETE_CLOUD_EDIT})
        options[c] = prefs_rng() % 2 ? ConflictResolutionOption::KEEP_LOCAL
                                     : ConflictResolutionOption::KEEP_CLOUD;
    // Fixed without a draw, so the choice is the same for all seeds.
    options[ConflictCase::LOCAL_EDIT_UNSYNC] = ConflictResolutionOption::KEEP_LOCAL;
    // Saved before the first step, so that the whole history runs under the same answers.
    loop.run(save_conflict_options(syncer, options));
    for (const auto& [c, o] : options)
        trace_.push_back(std::string("# conflict ") + std::string(to_text(c)) + " = " +
                         std::string(to_text(o)));
    // Subscribed before the first step, so that a prompt raised by it is not missed.
    watch_prompts();

    RunResult result;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& step = steps[i];
        std::string note;
        if (print_log) std::cerr << "STEP " << i << ": " << step.text() << "\n";
        // An exception becomes the step's note and the history goes on; whether it did harm is
        // left to the checks at the end.
        try {
            note = apply(step);
        } catch (const std::exception& e) {
            note = std::string("error: ") + e.what();
        }
        trace_.push_back(std::to_string(i) + ": " + step.text() + "  -> " + note);
        // Without a working syncer the remaining steps would have nothing to act on, so the
        // history ends here; the trace and the local tree are still written out.
        if (!syncer || syncer->state() == SyncerState::LOAD_FAILED) {
            result.failure = "the syncer did not come back after step " + std::to_string(i);
            break;
        }
        // With a gap of 0 the next step follows without virtual time in between, so the engine may
        // meet both changes at once.
        if (step.gap > 0) pass(step.gap);
    }
    if (result.failure.empty()) result.failure = settle();
    // Lets a replay wait longer, by the number of virtual seconds in the variable, to tell a slow
    // engine from one that is stuck in a wrong state.
    if (const char* extra = std::getenv("ORVANE_SETTLE_EXTRA"); extra && result.failure.empty()) {
        pass(std::atof(extra));
        result.failure = settle();
    }
    if (result.failure.empty()) result.failure = check(false);
    // A partial file whose cloud version went away is only swept by its folder's next refresh,
    // so the partial files are judged after a restart (which refreshes everything); the trees
    // must still agree then.
    if (result.failure.empty()) {
        // No turn count means a clean restart, which keeps the databases as the halt leaves them.
        restart(std::nullopt);
        trace_.push_back("# restarted to sweep partial files");
        result.failure = settle();
        if (result.failure.empty()) result.failure = check(true);
    }
    for (const auto& [rel, what] : local_files(root, true)) trace_.push_back("#   " + rel + " " + what);
    for (const auto& line : trace_) result.trace += line + "\n";
    // The sink holds `this`, so it has to be gone before the run object is.
    log::remove_sink(log_sink_);
    if (!result.failure.empty()) {
        std::lock_guard lock(warnings_mu_);
        result.failure += "\nwarnings and errors logged:\n";
        for (const auto& w : warnings_) result.failure += "  " + w.substr(0, 300) + "\n";
    }
    return result;
}

// The prefix picks the side; whatever is neither "L." nor "C." goes to the daemon, which answers
// "unknown step" for a kind it does not have.
std::string HistoryRun::apply(const Step& step) {
    if (step.kind.rfind("L.", 0) == 0) return apply_local(step);
    if (step.kind.rfind("C.", 0) == 0) return apply_cloud(step);
    return apply_daemon(step);
}

// ---- local ----

void HistoryRun::emit(fs::FSEventType type, const std::string& rel, bool with_info) {
    // With no watcher there is nobody to tell: the change stays on the disk and its event is
    // dropped.
    auto watcher = sim_->watcher();
    if (!watcher) return;
    std::optional<fs::FileInfo> info;
    // Read from the disk now, so the event has to be sent after the change it tells of.
    if (with_info) info = fs::impl().get_file_info((root / rel).string());
    const std::string origin = root.string();
    switch (type) {
        case fs::FSEventType::ADD: watcher->emit(fs::FSAddEvent(origin, rel, 0, info)); break;
        case fs::FSEventType::MODIFY: watcher->emit(fs::FSModifyEvent(origin, rel, 0, info)); break;
        case fs::FSEventType::DELETE: watcher->emit(fs::FSDeleteEvent(origin, rel, 0, info)); break;
        // Not sent: a rename is told as a DELETE of the old path and an ADD of the new one.
        case fs::FSEventType::RELOCATE: break;
    }
}

// Makes the folders above the last part, outermost first, with an ADD for each new one.
// "a/c/f1.txt" makes "a", then "a/c", and leaves "f1.txt" to the caller.
void HistoryRun::make_parents(const std::string& rel) {
    std::string sofar;
    for (std::size_t start = 0; start < rel.size();) {
        auto slash = rel.find('/', start);
        if (slash == std::string::npos) break;
        sofar = rel.substr(0, slash);
        if (!stdfs::exists(root / sofar)) {
            stdfs::create_directory(root / sofar);
            emit(fs::FSEventType::ADD, sofar);
        }
        start = slash + 1;
    }
}

// Writes the file as an editor does (open, truncate, write, close); returns the md5 of what it
// replaced, or "" for a new file.
std::string HistoryRun::local_write(const std::string& rel, const std::string& content) {
    const auto path = root / rel;
    const bool existed = stdfs::exists(path);
    // The old bytes and the old time are read before the write, which replaces both.
    const std::string old = existed ? drive_read(path) : "";
    const std::string before = existed ? drive_md5(old) : "";
    const auto old_mtime = existed ? stdfs::last_write_time(path) : stdfs::file_time_type();
    make_parents(rel);
    drive_write(path, content);
    // The engine takes a file of the same size whose time moved by less than a second for
    // unchanged (a known limit, left to the same_tick steps): this history's saves come later.
    if (existed && old.size() == content.size())
        stdfs::last_write_time(path, std::max(stdfs::last_write_time(path),
                                              old_mtime + std::chrono::seconds(2)));
    // A new file is told as an ADD followed by a MODIFY, an overwritten one by the MODIFY alone.
    if (!existed) emit(fs::FSEventType::ADD, rel);
    emit(fs::FSEventType::MODIFY, rel);
    return before;
}

// Returns a note for the trace. One that starts with "skipped" means that neither the disk nor the
// watcher was touched.
std::string HistoryRun::apply_local(const Step& step) {
    const std::string& p = step.a;
    const auto path = root / p;
    // Looks at the entry itself and does not follow a link, so a link to a file is not taken for a
    // file.
    auto is_file = [&](const stdfs::path& x) { return stdfs::is_regular_file(stdfs::symlink_status(x)); };
    if (step.kind == "L.write" || step.kind == "L.write_during_upload") {
        if (stdfs::exists(path) && !is_file(path)) return "skipped: a folder";
        // A file standing where a folder is needed would pass as existing in `make_parents`, and
        // the write below it would then fail.
        for (auto f = parent_of(p); !f.empty(); f = parent_of(f))
            if (stdfs::exists(root / f) && !stdfs::is_directory(root / f)) return "skipped: parent";
        // The bytes depend on the seed, the version and the size alone, so a replay writes the
        // same contents and gets the same md5s.
        const auto content = history_content(seed_, step.n, std::stoll(step.b));
        const std::string replaced = local_write(p, content);
        written_[drive_md5(content)] = step.text();
        if (step.kind == "L.write_during_upload") {
            // Taken after the first write, so that transfers from before it are not mistaken for
            // this file's upload.
            const auto since = mark();
            const bool started = wait_for_transfer(since);
            // The version decides how far the upload gets before the second save: version 45 waits
            // 5 turns.
            loop.run(spin(static_cast<int>(step.n % 40)));
            // The offset keeps this version apart from those of the other steps, which count up
            // from 1 in a generated history. Half the size makes it a change of size too.
            const auto second = history_content(seed_, step.n + 1000000, std::stoll(step.b) / 2);
            drive_write(path, second);
            emit(fs::FSEventType::MODIFY, p);
            written_[drive_md5(second)] = step.text() + " (second)";
            // The first content may have been overwritten before a copy of it was made, so it is
            // offered for sparing along with the one it replaced.
            spare_if_gone({replaced, drive_md5(content)});
            return (started ? "written while uploading " : "written (no upload seen) ") +
                   drive_md5(content) + " then " + drive_md5(second);
        }
        spare_if_gone({replaced});
        return (replaced.empty() ? "created " : "overwritten ") + drive_md5(content);
    }
    if (step.kind == "L.same" || step.kind == "L.same_tick") {
        if (!is_file(path)) return "skipped: no file";
        const std::string old = drive_read(path);
        // Taken before the write, which moves the time; both kinds of step set the time from this
        // value afterwards.
        const auto mtime = stdfs::last_write_time(path);
        const auto content = history_content(seed_, step.n, static_cast<std::int64_t>(old.size()));
        // Very small files can get the same bytes from two versions, and then there is no edit to
        // tell of.
        if (content == old) return "skipped: same bytes";
        drive_write(path, content);
        // Same size; the same tick leaves the time as it was (a file system with coarse times,
        // or a save within the same tick), the other a later save.
        stdfs::last_write_time(path, step.kind == "L.same_tick" ? mtime
                                                                : mtime + std::chrono::seconds(2));
        // One MODIFY for either kind: the event is the same, and only the time on the disk tells
        // them apart.
        emit(fs::FSEventType::MODIFY, p);
        written_[drive_md5(content)] = step.text();
        spare_if_gone({drive_md5(old)});
        return (step.kind == "L.same_tick" ? "same size, same time " : "same size ") +
               drive_md5(content);
    }
    if (step.kind == "L.rename" || step.kind == "L.move" || step.kind == "L.case") {
        // A rename brings the whole new path, a case change flips the name in place, and a move
        // keeps the name under another folder: "a/f1.txt" moved to "b" becomes "b/f1.txt", and
        // moved to "" becomes "f1.txt".
        std::string to = step.kind == "L.rename" ? step.b
                         : step.kind == "L.case" ? flip_case(p)
                                                 : join(step.b, name_of(p));
        if (!stdfs::exists(stdfs::symlink_status(path))) return "skipped: no source";
        // Also stops a folder from going into itself: "a" moved to "a" would become "a/a".
        if (to == p || same_or_below(to, p)) return "skipped: onto itself";
        // A rename on the disk would replace a file already there without a word, and its content
        // would be lost unrecorded. Where the file system ignores case, a case change ends here
        // too.
        if (stdfs::exists(stdfs::symlink_status(root / to))) return "skipped: target taken";
        if (!parent_of(to).empty() && !stdfs::is_directory(root / parent_of(to)))
            return "skipped: no target folder";
        stdfs::rename(path, root / to);
        // For a folder, only the folder itself is named in the two events, not what it holds.
        emit(fs::FSEventType::DELETE, p);
        emit(fs::FSEventType::ADD, to, true);
        return "to " + to;
    }
    if (step.kind == "L.delete") {
        if (!stdfs::exists(stdfs::symlink_status(path))) return "skipped: nothing there";
        // The md5s are gathered before the removal, as the bytes cannot be read after it.
        std::set<std::string> gone;
        std::vector<std::string> order;  // children before their folder, as rm -r goes
        if (stdfs::is_directory(path)) {
            std::vector<std::string> all;
            for (const auto& e : stdfs::recursive_directory_iterator(path)) {
                all.push_back(stdfs::relative(e.path(), root).string());
                if (e.is_regular_file()) gone.insert(drive_md5(drive_read(e.path())));
            }
            // A path sorts before the longer ones that begin with it, so the reverse order puts
            // "a/c/f1.txt" before "a/c".
            std::sort(all.begin(), all.end(), std::greater<>());
            order = all;
        } else {
            gone.insert(drive_md5(drive_read(path)));
        }
        order.push_back(p);
        stdfs::remove_all(path);
        // The events go out when the whole tree is gone, so an engine that looks at the disk on
        // the first of them finds nothing left.
        for (const auto& rel : order) emit(fs::FSEventType::DELETE, rel);
        spare_if_gone(gone);
        return "deleted " + std::to_string(order.size());
    }
    if (step.kind == "L.mkdir") {
        if (stdfs::exists(stdfs::symlink_status(path))) return "skipped: exists";
        for (auto f = parent_of(p); !f.empty(); f = parent_of(f))
            if (stdfs::exists(root / f) && !stdfs::is_directory(root / f)) return "skipped: parent";
        // The last part is not created, so a dummy "x" makes `p` itself a folder.
        make_parents(p + "/x");
        return "made";
    }
    return "unknown step";
}

std::map<std::string, std::string> HistoryRun::local_files(const stdfs::path& top,
                                                           bool with_partials) {
    // Maps each path below `top` to its md5, or to the word "folder" or "link".
    std::map<std::string, std::string> out;
    // A folder that does not exist counts as empty, so callers need not look first.
    if (!stdfs::exists(top)) return out;
    for (const auto& e : stdfs::recursive_directory_iterator(top)) {
        const std::string rel = stdfs::relative(e.path(), top).string();
        if (!with_partials && is_dl_sub(e.path().filename().string())) continue;
        // Links are asked for first, since the folder test follows a link to its target.
        if (e.is_symlink()) out[rel] = "link";
        else if (e.is_directory()) out[rel] = "folder";
        else out[rel] = drive_md5(drive_read(e.path()));
    }
    return out;
}

// ---- cloud ----

dfc::Json HistoryRun::cloud_items() { return cloud.dump(account_id())["files"]; }

// The user on another device (the web page, say): what it makes is the user's own, as what
// the engine makes is.
dfc::Json HistoryRun::user_op(dfc::Json operation) {
    operation["by"] = "ann@example.com";
    return op(operation);
}

// Trashed, below a trashed folder, or out of My Drive (an item of another owner that the
// engine took out of the user's folder).
bool HistoryRun::cloud_trashed(const dfc::Json& items, const dfc::Json& item) {
    const dfc::Json* cur = &item;
    // The walk follows the first parent of each item. The bound ends it should the parents form a
    // ring, and the item then counts as not trashed.
    for (int depth = 0; depth < 100; ++depth) {
        if ((*cur)["trashed"].get<bool>()) return true;
        if ((*cur)["parents"].empty()) return true;
        const std::string parent = (*cur)["parents"][0];
        const dfc::Json* next = nullptr;
        for (const auto& f : items)
            if (f["id"] == parent) next = &f;
        if (!next) return false;  // My Drive's root
        cur = next;
    }
    return false;
}

// Finds an item by its path in the user's own Drive, leaving out shared drives and whatever
// `cloud_trashed` rejects. A null value means that no such item is there; the callers test for
// that.
dfc::Json HistoryRun::live_item(const dfc::Json& items, const std::string& rel) {
    for (const auto& f : items)
        if (f["path"] == "/" + rel && !f.contains("driveId") && !cloud_trashed(items, f)) return f;
    return dfc::Json();
}

std::string HistoryRun::apply_cloud(const Step& step) {
    const std::string& p = step.a;
    // All tests of the step read this one dump, taken before the operation, so they agree with
    // each other.
    const auto items = cloud_items();
    const auto item = live_item(items, p);
    auto is_folder = [](const dfc::Json& f) {
        return !f.is_null() && f["mimeType"] == "application/vnd.google-apps.folder";
    };
    // A missing folder is let through; only a file in a folder's place stops the step.
    for (auto f = parent_of(p); !f.empty(); f = parent_of(f)) {
        auto up = live_item(items, f);
        if (!up.is_null() && !is_folder(up)) return "skipped: parent is a file";
    }
    if (step.kind == "C.write") {
        if (is_folder(item)) return "skipped: a folder";
        const auto content = history_content(seed_, step.n, std::stoll(step.b));
        // The replaced content is not offered for sparing: it must still be found, among the
        // revisions or elsewhere, or `check` reports it lost.
        user_op({{"op", "write"}, {"path", "/" + p}, {"content", content}});
        written_[drive_md5(content)] = step.text();
        return (item.is_null() ? "created " : "new revision ") + drive_md5(content);
    }
    if (step.kind == "C.mkdir") {
        if (!item.is_null()) return "skipped: exists";
        user_op({{"op", "mkdir"}, {"path", "/" + p}});
        return "made";
    }
    // An untrash names no path and picks its item from the trash, so it alone goes on without one.
    if (item.is_null() && step.kind != "C.untrash") return "skipped: no item";
    if (step.kind == "C.rename" || step.kind == "C.case") {
        const std::string to = step.kind == "C.case" ? name_of(flip_case(p)) : step.b;
        if (to == name_of(p)) return "skipped: same name";
        if (!live_item(items, join(parent_of(p), to)).is_null()) return "skipped: name taken";
        user_op({{"op", "rename"}, {"id", item["id"]}, {"name", to}});
        return "to " + to;
    }
    if (step.kind == "C.move") {
        const std::string to = join(step.b, name_of(p));
        // Refuses a move to the folder the item is already in, and a folder's move into itself or
        // below.
        if (parent_of(p) == step.b || same_or_below(step.b, p)) return "skipped: onto itself";
        // An empty target is the top of My Drive, which needs no lookup.
        if (!step.b.empty() && !is_folder(live_item(items, step.b))) return "skipped: no folder";
        if (!live_item(items, to).is_null()) return "skipped: name taken";
        user_op({{"op", "move"}, {"id", item["id"]}, {"to", "/" + step.b}});
        return "to " + to;
    }
    if (step.kind == "C.trash") {
        user_op({{"op", "trash"}, {"id", item["id"]}});
        return "trashed";
    }
    if (step.kind == "C.untrash") {
        std::vector<dfc::Json> trashed;
        // Takes what was trashed itself, not what merely lies below a trashed folder.
        for (const auto& f : items)
            if (f["explicitlyTrashed"].get<bool>()) trashed.push_back(f);
        if (trashed.empty()) return "skipped: empty trash";
        // The index is wrapped to the size of the trash: 3 with two items takes the second.
        const auto& pick = trashed[static_cast<std::size_t>(step.n) % trashed.size()];
        const std::string at = pick["path"].get<std::string>().substr(1);
        if (!live_item(items, at).is_null()) return "skipped: name taken";
        user_op({{"op", "untrash"}, {"id", pick["id"]}});
        return "untrashed " + at;
    }
    if (step.kind == "C.delete") {
        // Deleting for good takes the revisions along, so their md5s are gathered too, for the
        // item and all below it, before the operation.
        std::set<std::string> gone;
        const std::string top = item["path"];
        for (const auto& f : items) {
            // Matching by path can take in another item of the same name. That does no harm, as
            // `spare_if_gone` leaves out what can still be found.
            if (!same_or_below(f["path"].get<std::string>(), top)) continue;
            if (f.contains("md5")) gone.insert(f["md5"].get<std::string>());
            for (const auto& r : f["revisions"])
                if (r.contains("md5")) gone.insert(r["md5"].get<std::string>());
        }
        user_op({{"op", "delete"}, {"id", item["id"]}});
        spare_if_gone(gone);
        return "deleted for good";
    }
    return "unknown step";
}

// ---- daemon ----

std::string HistoryRun::apply_daemon(const Step& step) {
    if (step.kind == "E.pause") {
        if (syncer->state() != SyncerState::SYNCING) return "skipped: not syncing";
        loop.run(syncer->pause());
        return std::string(to_text(syncer->state()));
    }
    if (step.kind == "E.resume") {
        if (syncer->state() != SyncerState::PAUSED) return "skipped: not paused";
        loop.run(syncer->resume());
        // The list of open prompts starts afresh, with what the hub tells from here on.
        watch_prompts();
        return std::string(to_text(syncer->state()));
    }
    if (step.kind == "E.crash") {
        crash(step.a, step.n);
        return "restarted: " + std::string(to_text(syncer->state()));
    }
    if (step.kind == "E.wait") {
        // Comes on top of the step's own gap, and lets the engine's shorter delays run out.
        pass(30);
        return "waited";
    }
    if (step.kind == "E.fault") {
        const dfc::Json drive_error = {
            {"error",
             {{"code", 500},
              {"message", "Internal Error"},
              {"errors", {{{"domain", "global"}, {"reason", "backendError"}, {"message", "x"}}}}}}};
        const dfc::Json rate_error = {
            {"error",
             {{"code", 429},
              {"message", "Rate Limit Exceeded"},
              {"errors",
               {{{"domain", "usageLimits"}, {"reason", "rateLimitExceeded"}, {"message", "x"}}}}}}};
        // A kind that none of the tests names ends as the delay, so an E.fault step adds a rule in
        // any case.
        dfc::Json rule;
        if (step.a == "500")
            rule = {{"path", "/drive/v3/*"}, {"status", 500}, {"body", drive_error}};
        else if (step.a == "503-upload")
            rule = {{"path", "/upload/*"}, {"status", 503}, {"body", drive_error}};
        else if (step.a == "429")
            rule = {{"path", "/drive/v3/*"},
                    {"status", 429},
                    {"headers", {{"Retry-After", "3"}}},
                    {"body", rate_error}};
        else if (step.a == "drop-download")
            rule = {{"method", "GET"},
                    {"path", "/drive/v3/files/*"},
                    {"query_contains", "alt=media"},
                    {"close_after_bytes", 700}};
        else if (step.a == "drop-upload")
            // The answer to the content itself (a session's start has an empty body, which the
            // fake cannot cut short: the client would wait out its 40 s low-speed limit).
            rule = {{"method", "PUT"}, {"path", "/upload/*"}, {"close_after_bytes", 5}};
        else
            rule = {{"path", "*"}, {"delay_ms", 150}};
        // The rule is for the first `n` requests that match. Rules stay in the fake until `settle`
        // clears them.
        rule["first"] = step.n;
        cloud.add_fault(rule);
        return "fault added";
    }
    return "unknown step";
}

// Content requests (uploads and downloads) since the mark, finished or not.
bool HistoryRun::wait_for_transfer(std::uint64_t since) {
    // Waits at most 200 times 0.025, or 5 virtual seconds. The short turns bring the caller back
    // soon after the transfer shows up.
    for (int i = 0; i < 200; ++i) {
        for (const auto& e : cloud.journal(since))
            if (e.path.rfind("/upload/", 0) == 0 || e.query.find("alt=media") != std::string::npos)
                return true;
        pass(0.025);
    }
    return false;
}

void HistoryRun::snapshot_databases() {
    const auto snap = dir.path / "crash-snapshot";
    // Files left by an earlier crash would otherwise be put back together with the new ones.
    stdfs::remove_all(snap);
    for (const char* sub : {"data", "live"}) {
        // Made even when there is nothing to copy, as the restore lists both folders and would
        // fail on a missing one.
        stdfs::create_directories(snap / sub);
        if (!stdfs::exists(dir.path / sub)) continue;
        for (const auto& e : stdfs::directory_iterator(dir.path / sub))
            if (e.is_regular_file()) stdfs::copy_file(e.path(), snap / sub / e.path().filename());
    }
}

void HistoryRun::restore_databases() {
    const auto snap = dir.path / "crash-snapshot";
    for (const char* sub : {"data", "live"}) {
        // Emptied first, so that files the halt made after the snapshot do not survive, and
        // because `copy_file` refuses to replace a file.
        stdfs::remove_all(dir.path / sub);
        stdfs::create_directories(dir.path / sub);
        for (const auto& e : stdfs::directory_iterator(snap / sub))
            stdfs::copy_file(e.path(), dir.path / sub / e.path().filename());
    }
}

void HistoryRun::crash(const std::string& kind, std::int64_t turns) {
    // Looks 20 back from the mark, so that a transfer already under way counts and the crash can
    // hit it. With a mark of 15 it starts at 0, as the subtraction would go below zero.
    if (kind == "transfer") wait_for_transfer(mark() > 20 ? mark() - 20 : 0);
    restart(turns);
}

// After that many loop turns, halts the syncer and starts a new one over the same files. A
// crash puts back the databases as they were at that turn; a clean restart keeps them.
void HistoryRun::restart(std::optional<std::int64_t> crash_after_turns) {
    // The lambda captures nothing: parameters are kept in the coroutine's frame, while captures
    // would live in the lambda object and could be gone before the coroutine is.
    loop.run([](HistoryRun* self, std::optional<std::int64_t> turns) -> async::Task<void> {
        for (std::int64_t i = 0; turns && i < *turns; ++i) co_await async::yield_now();
        // Between two loop turns no transaction is open: the files hold what a kill leaves.
        if (turns) self->snapshot_databases();
        // A crash halts in good order too, since the process lives on. What the halt writes to the
        // databases is undone by the restore; what it does elsewhere stays.
        auto halting = self->system->halt();
        co_await halting;
    }(this, crash_after_turns));
    // Torn down on the loop, from the user to the used: the subscription before the syncer it came
    // from, the syncer before the system.
    loop.call([&] {
        prompt_sub_.reset();
        open_prompts_.clear();
        syncer.reset();
        system.reset();
    });
    // Has to come when the old objects are gone and before the new syncer starts on the same
    // files.
    if (crash_after_turns) restore_databases();
    start_syncer();
    watch_prompts();
}

// Needed after each new syncer, whose hub is another one. Prompts of the old one are forgotten, as
// nobody is left to answer to.
void HistoryRun::watch_prompts() {
    open_prompts_.clear();
    prompt_sub_ = loop.call([&] {
        return std::make_shared<Subscription>(syncer->hub().subscribe<PromptAdded, PromptDone>());
    });
}

// Answers what the engine asks as a careful user would: retry what can be retried, else
// dismiss, else the first option. Returns what it answered.
std::string HistoryRun::answer_prompts() {
    if (!prompt_sub_) return "";
    auto records = loop.run(drain(prompt_sub_.get()));
    // Taken in order, so a prompt that came and went since the last call is not answered.
    for (const auto& r : records) {
        if (auto added = std::dynamic_pointer_cast<const PromptAdded>(r))
            open_prompts_.push_back(added->prompt);
        else if (auto done = std::dynamic_pointer_cast<const PromptDone>(r))
            std::erase(open_prompts_, done->prompt);
    }
    std::string out;
    // An answered prompt stays in the list until its `PromptDone` arrives, so it can be answered
    // again by a later call.
    for (const auto& prompt : open_prompts_) {
        const std::string what = loop.call([&] {
            // Read before the answer, which may change what the prompt says of itself.
            const std::string text = prompt->repr();
            if (prompt->is_retriable()) prompt->retry();
            else if (prompt->is_dismissable()) prompt->dismiss();
            else if (!prompt->get_options().empty()) prompt->choose(prompt->get_options()[0]);
            return text;
        });
        out += "answered " + what + "; ";
    }
    return out;
}

// Returns "" once the engine is at rest, else a failure text. Being idle is not enough: a retry
// may still be waiting for its time, so a quiet stretch has to follow.
std::string HistoryRun::settle() {
    // A fault still in force could keep the engine from ever finishing, so the network is made
    // whole first, and a paused syncer is resumed.
    cloud.clear_faults();
    if (syncer->state() == SyncerState::PAUSED) {
        loop.run(syncer->resume());
        watch_prompts();
    }
    std::string answered;
    for (int round = 0; round < 40; ++round) {
        answered += answer_prompts();
        bool idle = false;
        // Up to 150 waits of 0.2, or 30 virtual seconds, in each round. Prompts are answered in
        // between, as the engine may be waiting for one.
        for (int i = 0; i < 150 && !idle; ++i) {
            idle = loop.call([&] { return sup()->is_idle(); });
            if (!idle) {
                answered += answer_prompts();
                pass(0.2);
            }
        }
        if (!idle) continue;
        const auto since = mark();
        pass(30);
        bool quiet = loop.call([&] { return sup()->is_idle(); });
        // Asking for changes and fetching a token go on at rest as well; any other request means
        // that work was left, and another round follows.
        for (const auto& e : cloud.journal(since))
            if (e.path.find("/changes") == std::string::npos && e.path != "/token") quiet = false;
        if (quiet) {
            if (!answered.empty()) trace_.push_back("# " + answered);
            return "";
        }
    }
    return "the engine did not settle (" + std::to_string(open_prompts_.size()) +
           " prompts open; " + answered + ")";
}

// ---- checks ----

std::set<std::string> HistoryRun::present_contents() {
    std::set<std::string> out;
    // Partial downloads are left out, as half a file is no copy. The words "folder" and "link" get
    // into the set too, but equal no md5.
    for (const auto& [rel, md5] : local_files(root, false)) out.insert(md5);
    for (const auto& [rel, md5] : local_files(sim_->trash(), false)) out.insert(md5);
    // Items in the cloud's trash and old revisions count as copies: the user could still get them
    // back.
    for (const auto& f : cloud_items()) {
        if (f.contains("md5")) out.insert(f["md5"].get<std::string>());
        for (const auto& r : f["revisions"])
            if (r.contains("md5")) out.insert(r["md5"].get<std::string>());
    }
    return out;
}

// What the history itself destroyed may be gone for good only if no copy of it is left
// anywhere at that moment: the engine must not lose the copies it has.
void HistoryRun::spare_if_gone(const std::set<std::string>& destroyed) {
    std::set<std::string> wanted;
    // An empty md5 stands for a write that replaced nothing.
    for (const auto& md5 : destroyed)
        if (!md5.empty() && !spared_.contains(md5)) wanted.insert(md5);
    if (wanted.empty()) return;
    // Reading both trees is costly, so it is done only when something is in question. It has to be
    // the state right after the step: a copy that exists now and vanishes later is the engine's
    // loss.
    const auto present = present_contents();
    for (const auto& md5 : wanted)
        if (!present.contains(md5)) spared_.insert(md5);
}

// Returns "" when all is well, else each difference found, followed by both trees and the local
// trash.
std::string HistoryRun::check(bool partial_files) {
    std::string out;
    const auto with_partials = local_files(root, true);
    for (const auto& [rel, what] : with_partials)
        if (partial_files && is_dl_sub(name_of(rel))) out += "partial file left: " + rel + "\n";
    const auto local = local_files(root, false);

    // Drive lets one folder hold several items of one name; the engine gives the later ones
    // free local names ("x (2).txt"), and keeps a download under a free name when the name was
    // taken. The history never makes such names, so both sides are compared with them taken
    // back to the plain name: as multisets of (name, what) per place.
    std::multiset<std::string> local_set, remote_set;
    // "a/x.txt" and "a/x (2).txt" both become "a/x.txt", each with its own md5, and so match two
    // cloud items of that one name. A multiset keeps the count when their contents are equal as
    // well.
    for (const auto& [rel, what] : local) local_set.insert(plain_path(rel) + " " + what);
    const auto items = cloud_items();
    for (const auto& f : items) {
        // Shared drives and trashed items have no counterpart in the local folder.
        if (f.contains("driveId") || cloud_trashed(items, f)) continue;
        const std::string rel = plain_path(f["path"].get<std::string>().substr(1));
        remote_set.insert(rel + " " + (f["mimeType"] == "application/vnd.google-apps.folder"
                                           ? std::string("folder")
                                           : f.value("md5", std::string("?"))));
    }
    // The difference respects counts: two equal entries here against one there leave one to
    // report.
    std::vector<std::string> only;
    std::set_difference(local_set.begin(), local_set.end(), remote_set.begin(), remote_set.end(),
                        std::back_inserter(only));
    for (const auto& x : only) out += "only local: " + x + "\n";
    only.clear();
    std::set_difference(remote_set.begin(), remote_set.end(), local_set.begin(), local_set.end(),
                        std::back_inserter(only));
    for (const auto& x : only) out += "only in the cloud: " + x + "\n";

    const auto present = present_contents();
    // Where a content turns up does not matter here, since the trees were compared above; one copy
    // anywhere is enough, unless the history itself destroyed the last.
    for (const auto& [md5, who] : written_)
        if (!present.contains(md5) && !spared_.contains(md5))
            out += "lost: " + md5 + " written by " + who + "\n";
    // The trees are written out only on a failure, with trashed items and partial files included,
    // as these often explain it.
    if (!out.empty()) {
        out = "seed " + std::to_string(seed_) + " failed:\n" + out + "local tree:\n";
        for (const auto& [rel, what] : with_partials) out += "  " + rel + " " + what + "\n";
        out += "cloud tree:\n";
        for (const auto& f : items)
            out += "  " + f["path"].get<std::string>() + " " + f.value("md5", std::string("-")) +
                   (f["trashed"].get<bool>() ? " (trashed)" : "") + " revisions " +
                   std::to_string(f["revisions"].size()) + " id " + f["id"].get<std::string>() +
                   " parents " + f["parents"].dump() + "\n";
        out += "local trash:\n";
        for (const auto& [rel, what] : local_files(sim_->trash(), true))
            out += "  " + rel + " " + what + "\n";
    }
    return out;
}

}  // namespace orvane::sync::testing
