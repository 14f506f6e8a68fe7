/*
 * Keeps an account's cloud folders mirrored in the live and sync databases and tells subscribers
 * what changed. _do stores the special nodes, looks for the backup root, starts the workers and
 * then waits for them to end. refresh_children queues a node, a refresher takes it, and
 * list_children fetches and stores its children; the replayer begins instead from the listing
 * already stored. Both paths meet in update_children, which compares the children with the known
 * nodes and yields the updates to publish. The special nodes must exist first, because the backup
 * root is looked up and adopted under MAIN.
 */
#include "sync/cloudwork/cloud_service.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <unordered_map>

#include "async/coreloop.h"
#include "fs/mime_types.h"
#include "fs/naming.h"
#include "sync/engine/syncer_system.h"
#include "sync/engine/vars.h"
#include "utils/log.h"

namespace orvane::sync::cloudwork {

namespace {

constexpr std::int64_t MAIN_ID = node_id(SpecialNodeID::MAIN);
constexpr std::int64_t SHARED_ID = node_id(SpecialNodeID::SHARED);
constexpr std::int64_t TEAM_ID = node_id(SpecialNodeID::TEAM);

// Extensions of each MIME type in the built-in table: a cloud name without one gains the only
// extension its type has.
const std::unordered_map<std::string, std::vector<std::string>>& extensions_by_type() {
    static const auto table = [] {
        std::unordered_map<std::string, std::vector<std::string>> out;
        for (std::size_t i = 0; i < fs::EMBEDDED_MIME_TABLE_SIZE; ++i) {
            auto& exts = out[fs::EMBEDDED_MIME_TABLE[i].type];
            std::string ext = fs::EMBEDDED_MIME_TABLE[i].extension;
            // A repeated row must not count twice, since get_local_name relies on a list of size
            // one meaning a single possible extension.
            if (std::find(exts.begin(), exts.end(), ext) == exts.end())
                exts.push_back(std::move(ext));
        }
        return out;
    }();
    return table;
}

double monotonic_seconds() {
    return async::to_seconds(async::now().time_since_epoch());
}

}  // namespace

bool UploadSession::has_expired() const {
    return has_expired(cloud::now_unix_time());
}

CloudService::~CloudService() = default;

// ---- generic provider operations ----

async::Co<FullCloudResource> CloudService::get_main_folder() {
    FullCloudResource res;
    res.cl_id = "root";
    // The call is virtual, so a provider that keeps this default folder still gets its own display
    // name.
    res.cl_name = base_names().at(SpecialNodeID::MAIN);
    res.cl_type = CloudType::FOLDER;
    res.cl_mtime = 0;
    co_return res;
}

async::Co<void> CloudService::delete_upload_session(ConcealedStr) {
    co_return;
}

async::Co<std::optional<FullCloudResource>> CloudService::get_finished_upload(UploadSession) {
    co_return std::nullopt;
}

namespace {

// Lets the skipping lambda below stay a plain function that returns a task. Were the lambda itself
// a coroutine, its captures would live in the closure and not in the coroutine frame, and could be
// gone when it resumed.
async::Task<void> cloud_skipped_chunk() {
    co_return;
}

}  // namespace

async::Co<void> CloudService::download_from(std::string cl_id, std::int64_t start, ChunkSink sink) {
    if (start <= 0) {
        co_await download(std::move(cl_id), std::move(sink));
        co_return;
    }
    // Shared because std::function copies its target when it is copied: every copy of the sink
    // must count down the same number, and this frame reads what is left after the download.
    auto to_skip = std::make_shared<std::int64_t>(start);
    ChunkSink skipping = [to_skip, sink](std::string chunk) -> async::Task<void> {
        // With start = 10 and chunks of 4 bytes, the first two leave 6 and then 2 to skip, and the
        // third loses 2 bytes and passes on the other 2. A chunk that ends exactly at the start is
        // dropped whole, so the sink gets no empty string for it.
        if (*to_skip >= static_cast<std::int64_t>(chunk.size())) {
            *to_skip -= static_cast<std::int64_t>(chunk.size());
            return cloud_skipped_chunk();
        }
        // Once the count is 0 this erases nothing, and later chunks pass through unchanged.
        chunk.erase(0, static_cast<std::size_t>(*to_skip));
        *to_skip = 0;
        return sink(std::move(chunk));
    };
    co_await download(std::move(cl_id), std::move(skipping));
    // A remainder means the content ended before the start. Content of exactly `start` bytes
    // leaves 0 and succeeds without the sink being called.
    if (*to_skip > 0)
        throw cloud::RangeNotSatisfiable(
            fmt::format("The content is shorter than the {} bytes already held", start));
}

async::Co<std::string> CloudService::get_latest_change_token(std::string) {
    co_return std::string();
}

async::Co<ChangeSet> CloudService::get_changes(std::string, std::string) {
    co_return ChangeSet{};
}

// ---- hooks ----

std::map<SpecialNodeID, std::string> CloudService::base_names() const {
    return {{SpecialNodeID::MAIN, "Main Drive"},
            {SpecialNodeID::SHARED, "Shared"},
            {SpecialNodeID::TEAM, "Team"},
            {SpecialNodeID::BACKUP, "Backup"}};
}

std::optional<cloud::ParentMove> CloudService::parent_move(std::string old_parent_id,
                                                           std::string new_parent_id) const {
    for (const auto* id : {&old_parent_id, &new_parent_id})
        if (*id == SHARED_CL_ID || *id == TEAM_CL_ID) return std::nullopt;
    return cloud::ParentMove{std::move(old_parent_id), std::move(new_parent_id)};
}

bool CloudService::is_shareable(std::int64_t, const CloudNode&) const {
    return false;
}

std::string CloudService::get_cloud_name(std::string local_name, const CloudItem&) const {
    return local_name;
}

bool CloudService::is_excluded(std::string_view) const {
    return false;
}

// Only a blob with a known type and no extension is renamed: "scan" becomes "scan.pdf" if "pdf" is
// the one extension of its type. With two or more candidates the name stays, as nothing here could
// choose between them.
std::string CloudService::get_local_name(const CloudItem& item) const {
    if (item.cl_type != CloudType::BLOB || !item.cl_mime_type) return item.cl_name;
    if (!fs::splitext(item.cl_name).second.empty()) return item.cl_name;
    const auto& table = extensions_by_type();
    auto it = table.find(*item.cl_mime_type);
    if (it == table.end() || it->second.size() != 1) return item.cl_name;
    return item.cl_name + "." + it->second.front();
}

void CloudService::update_account(cloud::Account account) {
    // A new Account object replaces the old one instead of being written over it, so code still
    // holding the earlier pointer keeps a consistent account.
    group().set_var(ACCOUNT, std::make_shared<cloud::Account>(std::move(account)));
}

void CloudService::add_missing_backup_props(FullCloudResource&) {}

void CloudService::_preprocess_changes(std::vector<ChangePtr>&) {}

async::Task<void> CloudService::_resync(std::string) {
    co_return;
}

double CloudService::space_retry_jitter() {
    // Seeded once per thread; later calls continue the same sequence. The result lies between 0
    // and SPACE_RETRY_JITTER.
    static thread_local std::mt19937 rng{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, SPACE_RETRY_JITTER)(rng);
}

// ---- start ----

async::Task<void> CloudService::_do() {
    // _do can run more than once for the same service, and the flag keeps each further run from
    // adding another callback.
    if (!end_hooked_) {
        end_hooked_ = true;
        std::weak_ptr<Work> weak = weak_from_this();
        // wait_to_idle also returns when the service has ended.
        task().state()->add_done_callback([weak] {
            if (auto self = std::static_pointer_cast<CloudService>(weak.lock())) self->idle_.set();
        });
    }
    std::exception_ptr invalid_token;
    try {
        co_await setup_special_nodes();
        co_await get_backup_root();
        // Set only after both steps, so whoever wakes in wait_to_setup finds the special nodes
        // stored. If either step throws, this run does not reach the signal.
        setup_done_.set();
        start_workers();
        for (;;) {
            co_await worker_ended_.wait();
            // Several workers may end before this wakes, and one event stands for all of them.
            // That is why the loop below looks at every worker instead of counting wake-ups.
            worker_ended_.clear();
            // The exchange empties worker_error_, so the next run does not fail again on an old
            // error and on_worker_end can record a new one.
            if (worker_error_) std::rethrow_exception(std::exchange(worker_error_, nullptr));
            bool all_done = true;
            // Listings and the storage-info task are sub-tasks too, but they carry no "worker" key
            // and so do not keep this run going.
            for (const auto& [task, assoc] : subs().get_all_with_assoc())
                if (assoc.contains("worker") && !task.done()) all_done = false;
            if (all_done) co_return;
        }
    } catch (const cloud::InvalidToken&) {
        // A catch block cannot contain co_await, so the exception is only kept here and the prompt
        // is awaited below.
        invalid_token = std::current_exception();
    } catch (const cloud::InsufficientPermissions& e) {
        // Subscribers are told before the run fails. The update holds a clone because it may
        // outlive the exception being handled.
        auto update = make_update<BaseSetupError>(std::nullopt);
        update->error = std::shared_ptr<const cloud::Error>(e.clone());
        publish_updates({update});
        throw;
    }
    std::shared_ptr<const cloud::Error> error;
    try {
        // Only the InvalidToken branch leads here; every other way out of the block above returns
        // or throws. Rethrowing gives back a typed reference that can be cloned.
        std::rethrow_exception(invalid_token);
    } catch (const cloud::Error& e) {
        error = std::shared_ptr<const cloud::Error>(e.clone());
    }
    co_await prompt_reauthenticate("is invalid", error);
    // Leaving by an exception ends this run: a worker that failed on the token has stopped, and
    // only another pass through start_workers replaces it.
    throw Retry("the account was updated after re-authentication");
}

async::Task<void> CloudService::setup_special_nodes() {
    auto db = sync_db();
    auto live = live_db();
    const auto names = base_names();
    if (auto main = db->get_cl_node(MAIN_ID)) {
        const auto& name = names.at(SpecialNodeID::MAIN);
        if (main->cl_name != name) {
            auto item = main->as_CloudItem();
            item.cl_name = name;
            db->update_cl_node(MAIN_ID, item);
            // The name is held in both databases, so a rename has to reach both. The live record
            // may be absent, and then only the sync node changes.
            if (auto res = live->get_full_resource(main->cl_id)) {
                res->cl_name = name;
                res->cl_parent_ids.clear();
                live->save_resource(*res);
            }
        }
    } else {
        auto res = co_await get_main_folder();
        // MAIN is a top node, so it is stored without parents whatever the provider reported.
        res.cl_parent_ids.clear();
        db->add_cl_node(res.as_CloudItem(), std::nullopt, MAIN_ID);
        live->save_resource(res);
    }
    // These two have no folder of their own to fetch: their nodes are built from fixed ids, which
    // list_for later recognises.
    for (auto [id, cl_id] : {std::pair{SpecialNodeID::SHARED, SHARED_CL_ID},
                             std::pair{SpecialNodeID::TEAM, TEAM_CL_ID}}) {
        const auto& name = names.at(id);
        CloudItem item{cl_id,        name,         CloudType::SPECIAL, 0,
                       std::nullopt, std::nullopt, std::nullopt};
        if (auto node = db->get_cl_node(node_id(id))) {
            if (node->cl_name != name) {
                // Starting from the stored item means that only the name changes.
                item = node->as_CloudItem();
                item.cl_name = name;
                db->update_cl_node(node_id(id), item);
            }
        } else {
            db->add_cl_node(item, std::nullopt, node_id(id));
        }
    }
}

CloudService::Keep CloudService::keep() {
    return std::static_pointer_cast<CloudService>(shared_from_this());
}

void CloudService::start_workers() {
    // The body is made only when it will run: a task starts as soon as it is created.
    auto start = [this](const std::string& role, async::Task<void> (CloudService::*body)(Keep)) {
        if (auto running = subs().get_by("worker", role); running && !running->done()) return;
        auto ref = async::spawn((this->*body)(keep()), role);
        SubTaskHandlers handlers;
        // The handlers are kept in the service's own sub-tasks, so a strong pointer in them would
        // make the service keep itself alive.
        std::weak_ptr<Work> weak = weak_from_this();
        auto ended = [weak](async::TaskRef t, std::exception_ptr e) {
            if (auto self = std::static_pointer_cast<CloudService>(weak.lock()))
                self->on_worker_end(t, e);
        };
        // All three endings are reported, cancellation included; otherwise _do would go on waiting
        // for a worker that no longer runs.
        handlers.on_error = ended;
        handlers.on_result = [ended](async::TaskRef t) { ended(t, nullptr); };
        handlers.on_cancel = [ended](async::TaskRef t) { ended(t, nullptr); };
        subs().add(ref, {{"worker", role}}, std::move(handlers));
    };
    start("poller", &CloudService::run_poller);
    for (int i = 0; i < REFRESHER_COUNT; ++i)
        start("refresher-" + std::to_string(i), &CloudService::run_refresher);
    start("replayer", &CloudService::run_replayer);

    // Started on every pass, unlike the workers. Its failure is logged and does not reach
    // worker_error_, so it cannot end the run.
    auto storage = update_storage_info(keep());
    SubTaskHandlers handlers;
    handlers.on_error = [](async::TaskRef, std::exception_ptr e) {
        log::warning_exc(e, "Updating the account's storage information failed");
    };
    subs().add(async::spawn(std::move(storage), "storage-info"), {}, std::move(handlers));
}

void CloudService::on_worker_end(async::TaskRef, std::exception_ptr error) {
    // The first error wins until _do takes it; errors arriving before then are dropped, though
    // each still sets the event.
    if (error && !worker_error_) worker_error_ = error;
    worker_ended_.set();
}

// ---- backup root ----

std::optional<CloudNode> CloudService::find_recorded_backup_root() {
    auto db = sync_db();
    auto id = db->get_backup_root_node_id();
    if (!id) return std::nullopt;
    auto node = db->get_cl_node(*id);
    // An id without its node differs from no id at all. Returning none here would let
    // setup_backup_root go on and create another folder.
    if (!node) throw CloudServiceError(BACKUP_DELETED);
    backup_root_node_id_ = *id;
    backup_setup_done_.set();
    return node;
}

void CloudService::record_backup_root(std::int64_t node_id) {
    sync_db()->set_backup_root_node_id(node_id);
    // The id is stored before the event is set, so a task woken by wait_backup_to_setup finds it
    // in place.
    backup_root_node_id_ = node_id;
    backup_setup_done_.set();
}

void CloudService::adopt_backup_root(const FullCloudResource& resource) {
    live_db()->save_resource(resource);
    record_backup_root(sync_db()->add_cl_node(resource.as_CloudItem(), MAIN_ID).node_id);
}

async::Task<std::optional<CloudNode>> CloudService::get_backup_root() {
    if (auto node = find_recorded_backup_root()) co_return node;
    auto main = sync_db()->get_cl_node(MAIN_ID);
    if (!main) co_return std::nullopt;
    const auto name = base_names().at(SpecialNodeID::BACKUP);
    auto matches = co_await list_actual_matching_children(main->cl_id, name, CloudType::FOLDER);
    // A listing that ran meanwhile may have adopted one already.
    if (auto node = find_recorded_backup_root()) co_return node;
    // Finding nothing is no error. The root stays unset until a listing meets the folder or
    // setup_backup_root creates it.
    if (matches.empty()) co_return std::nullopt;
    // If several folders bear the name, the first one listed is taken.
    auto res = matches.front();
    res.cl_parent_ids = {main->cl_id};
    adopt_backup_root(res);
    // During set-up no refresher may be running yet; the request then waits in the queue until
    // start_workers. Being interactive, it goes ahead of ordinary requests.
    refresh_children(*backup_root_node_id_, true);
    co_return sync_db()->get_cl_node(*backup_root_node_id_);
}

async::Task<CloudNode> CloudService::setup_backup_root() {
    if (auto node = co_await get_backup_root()) co_return *node;
    auto main = sync_db()->get_cl_node(MAIN_ID);
    if (!main)
        throw CloudServiceError("Can't set up the backup folder: the main folder is not known yet");
    auto res = co_await add_dir(main->cl_id, base_names().at(SpecialNodeID::BACKUP), std::nullopt,
                                std::nullopt);
    // While add_dir was awaited, a listing may have seen the new folder and recorded it through
    // _check_and_add_backup_root_cl_node. Its node is then returned instead of being added again.
    if (auto node = find_recorded_backup_root()) co_return *node;
    res.cl_parent_ids = {main->cl_id};
    adopt_backup_root(res);
    co_return *sync_db()->get_cl_node(*backup_root_node_id_);
}

async::Task<void> CloudService::wait_to_setup() {
    co_await setup_done_.wait();
}

async::Task<bool> CloudService::wait_to_setup_for(async::Duration timeout) {
    co_return co_await setup_done_.wait_for(timeout);
}

async::Task<void> CloudService::wait_backup_to_setup() {
    co_await backup_setup_done_.wait();
}

// ---- refreshing ----

void CloudService::refresh_children(std::int64_t parent_node_id, bool interactive) {
    double now = monotonic_seconds();
    // The smallest priority is served first. An ordinary request at time 100 gets 100, and
    // interactive ones at 105 and 110 get -105 and -110, so the order is 110, 105, 100: the latest
    // interactive request leads, while ordinary ones go oldest first.
    refresh_queue_.push(RefreshEntry{interactive ? -now : now, refresh_seq_++, parent_node_id});
    // The priority queue cannot be awaited, so one token is added per entry for the refreshers to
    // wait on. Its value means nothing.
    refresh_tokens_.put_nowait(0);
}

void CloudService::replay_updates(std::int64_t parent_node_id) {
    replay_queue_.put_nowait(parent_node_id);
}

async::Task<void> CloudService::run_refresher(Keep) {
    for (;;) {
        co_await refresh_tokens_.get();
        if (refresh_queue_.empty()) continue;
        auto entry = refresh_queue_.top();
        refresh_queue_.pop();
        auto node = sync_db()->get_cl_node(entry.node_id);
        // The node may have been removed between the request and its turn; the request is then
        // dropped.
        if (!node) continue;
        auto listing = shared_listing(entry.node_id, node->cl_id);
        // Waiting here limits each refresher to one listing at a time, while two refreshers asked
        // for the same folder share a single one.
        co_await wait_shared(listing);
    }
}

async::TaskRef CloudService::shared_listing(std::int64_t parent_node_id, const std::string& cl_id) {
    // The key is the cloud id, not the node id, so requests for different nodes of one folder join
    // the same listing; list_children updates all of its nodes at the end. A finished listing is
    // not reused.
    if (auto running = subs().get_by("listing", cl_id); running && !running->done())
        return *running;
    auto listing = async::spawn(list_children(keep(), parent_node_id, cl_id), "listing " + cl_id);
    subs().add(listing, {{"listing", cl_id}});
    return listing;
}

async::Task<FullResources> CloudService::list_for(std::string cl_id) {
    if (cl_id == SHARED_CL_ID) co_return co_await list_shared_with_me_items();
    if (cl_id == TEAM_CL_ID) co_return co_await list_team_roots();
    co_return co_await list_actual_children(cl_id);
}

async::Task<void> CloudService::list_children(Keep, std::int64_t parent_node_id,
                                              std::string cl_id) {
    auto live = live_db();
    // Read before the request is sent, so that save_children can tell the children added while the
    // listing was under way from those stored earlier.
    const auto last_rowid = live->get_max_children_rowid(cl_id);
    FullResources listed;
    try {
        listed = co_await list_for(cl_id);
    } catch (const cloud::ServerError& e) {
        auto update =
            make_update<ChildrenRefreshError>(sync_db()->get_cl_node_choice(parent_node_id));
        update->error = std::shared_ptr<const cloud::Error>(e.clone());
        publish_updates({update});
        throw;
    } catch (const cloud::NotFound& e) {
        // A vanished folder ends the listing quietly, without an error for whoever waits, and
        // leaves the stored children as they are.
        log::debug("Listing {} ended: the folder is gone ({})", cl_id, e.what());
        co_return;
    }
    std::vector<CloudResource> children;
    children.reserve(listed.size());
    for (auto& res : listed) {
        add_missing_backup_props(res);
        children.push_back(res.as_CloudResource());
    }
    auto added_meanwhile = live->save_children(cl_id, children, cloud::now_unix_time(), last_rowid);
    // The listing may lack these newer children, and update_children would then report them as
    // removed.
    children.insert(children.end(), added_meanwhile.begin(), added_meanwhile.end());
    // Every node of this folder (an item with several parents has several) learns its children.
    auto parents = sync_db()->get_cl_node_choices(cl_id);
    std::vector<UpdatePtr> updates;
    for (const auto& parent : parents) {
        auto these = update_children(parent.node_id, children);
        updates.insert(updates.end(), these.begin(), these.end());
        // Comes after the folder's own node updates, so a subscriber that sees it has already been
        // given the children. An empty folder still produces it.
        updates.push_back(
            make_update<ChildrenRefresh>(sync_db()->get_cl_node_choice(parent.node_id)));
    }
    publish_updates(std::move(updates));
}

std::vector<UpdatePtr> CloudService::update_children(std::int64_t parent_node_id,
                                                     const std::vector<CloudResource>& resources,
                                                     const std::set<std::string>& unchanged) {
    auto db = sync_db();
    std::vector<UpdatePtr> updates;
    db->exec_transaction([&] {
        auto parent = db->get_cl_node_choice(parent_node_id);
        if (!parent) return;
        // Starts with the known children and loses each one that is met again, so what remains is
        // no longer listed. With known a, b, c, resources a and d, and c unchanged: a yields an
        // update, d an add, b a removal and c nothing.
        std::map<std::string, CloudNodeChoice> old;
        for (auto& child : db->get_all_cl_child_choices(parent_node_id))
            if (!unchanged.contains(child.cl_id)) old.emplace(child.cl_id, std::move(child));
        for (const auto& res : resources) {
            if (auto it = old.find(res.cl_id); it != old.end()) {
                auto choice = std::move(it->second);
                old.erase(it);
                // Only an unsynced node takes the new item into its row here. For the others the
                // row stays as it was, and the new state travels in the update's cl_res.
                if (choice.sync_flags == SyncFlag::UNSYNCED &&
                    choice.as_CloudItem() != res.as_CloudItem()) {
                    db->update_cl_node(choice.node_id, res.as_CloudItem());
                    // Assigns just the CloudItem part, bringing the choice in line with the row
                    // while its node id and flags stay.
                    static_cast<CloudItem&>(choice) = res.as_CloudItem();
                }
                auto update = make_update<NodeUpdate>(std::move(choice));
                update->cl_res = res;
                updates.push_back(std::move(update));
            } else if (auto choice = add_cl_node_choice(*parent, res)) {
                auto update = make_update<NodeAdd>(std::move(*choice));
                update->cl_res = res;
                updates.push_back(std::move(update));
            }
        }
        for (auto& [cl_id, choice] : old)
            updates.push_back(node_remove(std::move(choice), REMOVED_NOT_LISTED));
    });
    return updates;
}

bool CloudService::_check_and_add_backup_root_cl_node(const CloudNodeChoice& parent,
                                                      const CloudResource& resource) {
    auto db = sync_db();
    // The order of sightings matters: once a root is recorded, a further folder of the same name
    // under MAIN becomes an ordinary child.
    if (parent.node_id != MAIN_ID || resource.cl_type != CloudType::FOLDER ||
        resource.cl_name != base_names().at(SpecialNodeID::BACKUP) || db->get_backup_root_node_id())
        return false;
    record_backup_root(db->add_cl_node(resource.as_CloudItem(), MAIN_ID).node_id);
    return true;
}

std::optional<CloudNodeChoice> CloudService::add_cl_node_choice(const CloudNodeChoice& parent,
                                                                const CloudResource& resource) {
    auto db = sync_db();
    if (_check_and_add_backup_root_cl_node(parent, resource)) return std::nullopt;
    const SyncFlag flags = parent.current_sync_flags();
    std::optional<SyncFlag> choice;
    // Decides what a new child inherits. If neither branch below sets a choice, the node is added
    // without one.
    if (any_flag(flags, SyncFlag::PEG)) {
        // A parent counts as top if it has no parent of its own or if its local node says so;
        // without a local node the first test alone decides.
        bool is_top = !parent.parent_id.has_value();
        if (!is_top)
            if (auto fs_node = db->get_fs_node(parent.node_id)) is_top = fs_node->is_top();
        // Under a PEG parent without DOWNLOAD, a direct child of a top gets no choice, while a
        // deeper one becomes SYNCED if get_auto_sync_partial() is true.
        if (any_flag(flags, SyncFlag::DOWNLOAD) || (!is_top && db->get_auto_sync_partial()))
            choice = SyncFlag::SYNCED;
    } else if (any_flag(flags, SyncFlag::DOWNLOAD | SyncFlag::UPLOAD)) {
        // A parent with DOWNLOAD, UPLOAD and EXT gives its child DOWNLOAD and UPLOAD.
        choice = flags & ~SyncFlag::EXT;
    }
    auto node = db->add_cl_node(resource.as_CloudItem(), parent.node_id);
    if (choice) db->save_node_choice(node.node_id, SyncChoice{choice, std::nullopt});
    // Read back after saving, so the returned choice includes the flags just stored.
    return db->get_cl_node_choice(node.node_id);
}

async::Task<void> CloudService::run_replayer(Keep) {
    for (;;) {
        auto parent_node_id = co_await replay_queue_.get();
        auto db = sync_db();
        auto ldb = live_db();
        auto node = db->get_cl_node(parent_node_id);
        if (!node) continue;
        auto stored = ldb->get_child_items(node->cl_id);
        // No stored listing is not the same as an empty one: the first asks the cloud, while the
        // second goes on and reports the known children as removed.
        if (!stored) {
            refresh_children(parent_node_id);
            continue;
        }
        // A child stored exactly as the sync database holds it would be compared downstream
        // and found unchanged; only the others are read whole and published. On a restart
        // that is nearly every child, and parsing their JSON was most of the restart's time.
        std::map<std::string, CloudItem> known;
        for (const auto& child : db->get_all_cl_child_choices(parent_node_id))
            known.emplace(child.cl_id, child.as_CloudItem());
        std::set<std::string> unchanged;
        std::vector<CloudResource> changed;
        for (const auto& item : *stored) {
            if (auto it = known.find(item.cl_id); it != known.end() && it->second == item) {
                unchanged.insert(item.cl_id);
            } else if (auto resource = ldb->get_resource(item.cl_id, node->cl_id)) {
                changed.push_back(std::move(*resource));
            }
        }
        // When nothing differs the list is empty, and publish_updates sends nothing.
        publish_updates(update_children(parent_node_id, changed, unchanged));
    }
}

void CloudService::publish_updates(std::vector<UpdatePtr> updates) {
    if (updates.empty()) return;
    Updates record;
    record.updates = std::move(updates);
    updates_hub_.publish(std::move(record));
}

std::optional<CloudResource> CloudService::get_resource(std::int64_t node_id) {
    auto node = sync_db()->get_cl_node(node_id);
    if (!node) return std::nullopt;
    // None can mean either an unknown node or a node whose resource the live database does not
    // hold.
    return live_db()->get_resource(node->cl_id);
}

std::optional<std::vector<std::pair<CloudNodeChoice, CloudResource>>>
CloudService::get_child_choices_and_resources(std::int64_t parent_node_id) {
    auto db = sync_db();
    auto parent = db->get_cl_node(parent_node_id);
    if (!parent) return std::nullopt;
    // None means the parent is unknown or its listing was not stored; a folder stored as empty
    // gives an empty vector instead.
    auto stored = live_db()->get_children(parent->cl_id);
    if (!stored) return std::nullopt;
    // Holds pointers into `stored`, which therefore must not be changed until the loop below has
    // copied the resources out.
    std::map<std::string, const CloudResource*> by_id;
    for (const auto& res : *stored) by_id.emplace(res.cl_id, &res);
    std::vector<std::pair<CloudNodeChoice, CloudResource>> out;
    for (auto& choice : db->get_all_cl_child_choices(parent_node_id))
        if (auto it = by_id.find(choice.cl_id); it != by_id.end())
            out.emplace_back(std::move(choice), *it->second);
    return out;
}

}  // namespace orvane::sync::cloudwork
