#include "sync/engine/progress.h"

#include <list>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "sync/engine/vars.h"
#include "utils/log.h"

namespace orvane::sync {

bool Progressing::progress_ended() const {
    auto task = progressing_work().task();
    return task && task.done();
}

void publish_progress(Progressing& work) {
    Work& base = work.progressing_work();
    // Aliasing: the update keeps the whole work alive while it points at its progress side.
    std::shared_ptr<Progressing> ptr(base.shared_from_this(), &work);
    base.group().hub().publish(
        ProgressUpdate(work.progress_id(), std::move(ptr), work.batches_progress()));
}

std::string progress_account_id(const Work& work) {
    auto& group = work.group();
    if (!group.has_var(ACCOUNT)) return {};
    auto account = group.get_var(ACCOUNT);
    return account ? account->id : std::string();
}

namespace {

// Runs fn with the work once its task has ended. Progress starts in a work's body, so the task
// exists by then; anything earlier is a programming error.
template <class F>
void on_work_end(Progressing& work, F fn) {
    auto task = work.progressing_work().task();
    if (!task) throw std::logic_error("progress begins in the body of a running work");
    std::weak_ptr<Progressing> weak =
        std::shared_ptr<Progressing>(work.progressing_work().shared_from_this(), &work);
    task.add_done_callback([weak, fn = std::move(fn)] {
        if (auto alive = weak.lock()) fn(*alive);
    });
}

std::uint64_t next_transfer_number() {
    static std::uint64_t counter = 0;
    return ++counter;
}

}  // namespace

TransferProgress::TransferProgress() : number_(next_transfer_number()) {}

TransferProgress::~TransferProgress() {
    if (pending_ && async::is_inside()) async::cancel_timer(pending_);
}

void TransferProgress::publish_now(Progressing& work) {
    last_published_ = async::now();
    if (pending_) {
        async::cancel_timer(pending_);
        pending_ = {};
    }
    publish_progress(work);
}

void TransferProgress::begin(Progressing& work, Progress record) {
    // The feed removes entries by progress id: the record must carry it.
    record.id = work.progress_id();
    record_ = std::move(record);
    if (!end_hooked_) {
        // However the work ends, one more update tells the feed it is done with the entry, even
        // when the last byte count went out before.
        on_work_end(work, [](Progressing& ended) { publish_progress(ended); });
        end_hooked_ = true;
    }
    publish_now(work);
}

void TransferProgress::reset(Progressing& work) {
    record_.reset();
    publish_now(work);
}

void TransferProgress::add_bytes(Progressing& work, std::int64_t count) {
    // Bytes reported after a reset (or before any begin) have no entry to count towards; making
    // one up would show a transfer with no name or size.
    if (!record_) return;
    record_->transferred_bytes += count;
    const auto now = async::now();
    const auto interval = async::seconds(MIN_PUBLISH_INTERVAL);
    const bool all_there = record_->size > 0 && record_->transferred_bytes >= record_->size;
    if (all_there || !last_published_ || now - *last_published_ >= interval) {
        publish_now(work);
        return;
    }
    if (pending_) return;
    // The count reached so far still goes out, even when no further chunk comes to carry it. The
    // timer lives inside the work: it only fires while the work does.
    std::weak_ptr<Progressing> weak(
        std::shared_ptr<Progressing>(work.progressing_work().shared_from_this(), &work));
    pending_ = async::add_timer(*last_published_ + interval, [this, weak] {
        pending_ = {};
        auto alive = weak.lock();
        // An ended work published its last update already.
        if (alive && !alive->progress_ended()) publish_now(*alive);
    });
}

Progress TransferProgress::make_record(const Progressing& work, ProgressType type,
                                       std::string filename, std::int64_t size) const {
    Progress p;
    p.id = work.progress_id();
    p.type = type;
    p.account_id = progress_account_id(work.progressing_work());
    p.node_type = ProgressNodeType::REGULAR;
    p.filename = std::move(filename);
    p.size = size;
    p.transferred_bytes = 0;
    return p;
}

namespace shared_progress {
namespace {

struct Entry {
    std::string path;
    std::weak_ptr<Progressing> work;
    std::uint64_t owner;  // the work's number: whose paths these are
    ProgressNodeType node_type;
    ProgressType type;
};

// One of the two process-wide entries: the record shown and the paths still being processed,
// most recent last. All on the core loop.
struct Shared {
    std::optional<Progress> record;
    std::uint64_t shown = 0;  // whose path the record shows (a work's number; 0: none)
    std::list<Entry> order;
    std::unordered_map<std::string, std::list<Entry>::iterator> by_path;
    // The paths each work still holds; a work is listed from its first begin to its end, which
    // is watched once. Ending a work costs its own paths, not every path recorded. Keyed by work
    // number, never by address: a new work at a freed work's address is not that work.
    std::unordered_map<std::uint64_t, std::unordered_set<std::string>> held;
};

Shared& state(ProgressID which) {
    static Shared scanning;
    static Shared removing;
    return which == ProgressID::SCANNING ? scanning : removing;
}

std::string progress_id_of(ProgressID which) {
    return "p" + std::to_string(static_cast<int>(which));
}

void forget(Shared& s, std::list<Entry>::iterator it) {
    if (auto held = s.held.find(it->owner); held != s.held.end()) held->second.erase(it->path);
    s.by_path.erase(it->path);
    s.order.erase(it);
}

bool has_ended(const Entry& entry) {
    auto work = entry.work.lock();
    return !work || work->progress_ended();
}

void show(ProgressID which, const Entry& entry, Progressing& work) {
    Progress p;
    p.id = progress_id_of(which);
    p.type = entry.type;
    p.account_id = progress_account_id(work.progressing_work());
    p.node_type = entry.node_type;
    p.filename = entry.path;
    auto& s = state(which);
    s.record = std::move(p);
    s.shown = entry.owner;
    publish_progress(work);
}

// Shows the most recent path whose work still runs; with none left, clears the entry and tells
// the feed through `ending` (the work that just let go of its path).
void show_latest(ProgressID which, Progressing& ending) {
    auto& s = state(which);
    while (!s.order.empty()) {
        auto last = std::prev(s.order.end());
        if (!has_ended(*last)) {
            auto work = last->work.lock();
            show(which, *last, *work);
            return;
        }
        forget(s, last);
    }
    s.record.reset();
    s.shown = 0;
    publish_progress(ending);
}

// A work that ends while still holding paths (cancelled, failed, or a body that forgot to end
// them) must not leave its path on show for ever.
void release_on_end(ProgressID which, Progressing& ended) {
    auto& s = state(which);
    const std::uint64_t owner = ended.progressing_work().number();
    auto held = s.held.find(owner);
    if (held == s.held.end()) return;
    auto paths = std::move(held->second);
    s.held.erase(held);
    if (paths.empty()) return;
    for (const auto& path : paths) {
        auto found = s.by_path.find(path);
        if (found == s.by_path.end() || found->second->owner != owner) continue;
        s.order.erase(found->second);
        s.by_path.erase(found);
    }
    log::debug("Progress {}: a work ended while still processing {} paths", progress_id_of(which),
               paths.size());
    // Many works cancelled at once (a pause during a large removal) should not each republish
    // an entry that shows another work's path.
    if (s.shown == owner) show_latest(which, ended);
}

}  // namespace

void begin(ProgressID which, Progressing& work, const std::filesystem::path& path,
           ProgressNodeType node_type, ProgressType type) {
    auto& s = state(which);
    const std::uint64_t owner = work.progressing_work().number();
    if (!s.held.contains(owner)) {
        on_work_end(work, [which](Progressing& ended) { release_on_end(which, ended); });
        s.held.try_emplace(owner);
    }
    Entry entry{path.string(),
                std::shared_ptr<Progressing>(work.progressing_work().shared_from_this(), &work),
                owner, node_type, type};
    if (auto found = s.by_path.find(entry.path); found != s.by_path.end()) forget(s, found->second);
    s.order.push_back(entry);
    s.by_path[entry.path] = std::prev(s.order.end());
    s.held[owner].insert(s.order.back().path);
    show(which, s.order.back(), work);
}

void end(ProgressID which, Progressing& work, const std::filesystem::path& path) {
    auto& s = state(which);
    // Another work may have taken the same path since: its entry stays until it ends it.
    if (auto found = s.by_path.find(path.string()); found != s.by_path.end()) {
        if (found->second->owner == work.progressing_work().number() || has_ended(*found->second))
            forget(s, found->second);
    }
    show_latest(which, work);
}

const std::optional<Progress>& record(ProgressID which) {
    return state(which).record;
}

std::size_t path_count(ProgressID which) {
    return state(which).order.size();
}

}  // namespace shared_progress

}  // namespace orvane::sync
