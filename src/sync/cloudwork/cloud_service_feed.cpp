// The change feed, applying changes, matching-child lookups, the storage quota and the prompts.

#include <algorithm>
#include <nlohmann/json.hpp>

#include "sync/cloudwork/cloud_service.h"
#include "sync/engine/syncer_system.h"
#include "sync/engine/vars.h"
#include "utils/log.h"

namespace orvane::sync::cloudwork {

namespace {

// Ties a variable callback to a scope, so that it is removed on normal return, on an exception and
// when a suspended coroutine's frame is destroyed. The group and the key are held by reference and
// must outlive the guard. Copying is barred because each copy would remove the same id again.
class VarCallbackGuard {
  public:
    VarCallbackGuard(WorkGroup& group, const GroupVarBase& key, WorkGroup::CallbackId id)
        : group_(group), key_(key), id_(id) {}
    VarCallbackGuard(const VarCallbackGuard&) = delete;
    VarCallbackGuard& operator=(const VarCallbackGuard&) = delete;
    ~VarCallbackGuard() { group_.remove_var_callback(key_, id_); }

  private:
    WorkGroup& group_;
    const GroupVarBase& key_;
    WorkGroup::CallbackId id_;
};

}  // namespace

// ---- polling ----

void CloudService::polling_add(std::string top_id) {
    // Adding a top twice changes nothing, and a resync already running for it is left alone. A
    // resync time still in the live database means an earlier resync did not reach its end, so it
    // starts over.
    if (!polling_tops_.insert(top_id).second) return;
    if (live_db()->get_resync_time(top_id)) start_resync(top_id);
}

// The change token and any resync time stay in the live database, so a later polling_add carries
// on from that token and restarts a resync cut short here.
void CloudService::polling_remove(const std::string& top_id) {
    polling_tops_.erase(top_id);
    if (auto it = resyncs_.find(top_id); it != resyncs_.end()) {
        it->second.cancel();
        resyncs_.erase(it);
    }
}

// Takes effect when run_poller next reaches the head of its loop; a fetch already running is
// finished first.
void CloudService::pause_polling() {
    polling_allowed_.clear();
}

void CloudService::resume_polling() {
    // Reset before the event is set, so the poller wakes with a fresh backoff instead of the delay
    // built up before the pause.
    poll_backoff_.reset();
    polling_allowed_.set();
}

void CloudService::trigger_poll_changes() {
    if (poll_backoff_.is_waiting()) poll_backoff_.reset();
    poll_backoff_.interrupt();
}

// Returns once the poller is idle or the service's task has ended. The loop looks at idle_ again
// after each wake-up, because the poller may have cleared it before this coroutine got to run.
async::Task<void> CloudService::wait_to_idle() {
    while (!idle_.is_set() && !task().done()) co_await idle_.wait();
    if (task().done() && task().exception()) {
        // The failure is handed to this caller, so the task is told that its exception has been
        // taken.
        task().state()->mark_retrieved();
        std::rethrow_exception(task().exception());
    }
}

// Loops until it is cancelled or a fetch throws. idle_ is set around the two waits, for permission
// and for the backoff, and cleared before work begins, so that wait_to_idle does not take a
// running fetch for rest.
async::Task<void> CloudService::run_poller(Keep keep) {
    for (;;) {
        if (!polling_allowed_.is_set()) {
            idle_.set();
            co_await polling_allowed_.wait();
            idle_.clear();
        }
        bool found = false;
        // A fetch still in flight is joined; a second one beside it would read and advance the
        // same change tokens.
        if (fetch_ && !fetch_->done()) {
            found = co_await *fetch_;
        } else {
            fetch_ = get_changes_for_tops(keep);
            found = co_await *fetch_;
        }
        if (found) poll_backoff_.reset();
        // Set just when a real wait follows, as otherwise wait_to_idle could return between two
        // polls that run back to back.
        if (poll_backoff_.will_wait()) idle_.set();
        co_await poll_backoff_.wait();
        idle_.clear();
    }
}

async::Task<bool> CloudService::get_changes_for_tops(Keep) {
    bool found = false;
    // A copy, because polling_add and polling_remove may alter the set while a fetch is suspended,
    // which could invalidate an iterator into it.
    const std::vector<std::string> tops(polling_tops_.begin(), polling_tops_.end());
    for (const auto& top : tops) {
        // The top may have been removed while an earlier one was being fetched.
        if (!polling_tops_.contains(top)) continue;
        std::exception_ptr error;
        try {
            if (co_await fetch_top_changes(top)) found = true;
        } catch (const std::exception&) {
            error = std::current_exception();
        }
        if (error) {
            // With FULL resiliency a failing top is logged and the remaining tops still get their
            // turn. Otherwise the first failure ends the round and, as run_poller does not catch
            // it, the poller too.
            if (resiliency() != Resiliency::FULL) std::rethrow_exception(error);
            log::error_exc(error, "While polling for {}", ::orvane::repr(top));
        }
    }
    co_return found;
}

// Reads the feed page by page from the stored token and returns whether a page brought changes. A
// page that asks for a resync does not count as a find. If the third of five pages fails, the
// tokens of the first two are already stored and the next poll begins at the third.
async::Task<bool> CloudService::fetch_top_changes(std::string top_id) {
    auto live = live_db();
    auto token = live->get_change_token(top_id);
    if (!token) {
        // The feed starts from now: what exists already is found by listings.
        token = co_await get_latest_change_token(top_id);
        // Stored before the first page is read, so that if reading fails, the next poll starts
        // from this same point and misses nothing that happened in between.
        live->set_change_token(top_id, *token);
    }
    bool found = false;
    for (;;) {
        auto page = co_await get_changes(top_id, *token);
        log::debug("Changes of {} from {}: {}{}", ::orvane::repr(top_id), ::orvane::repr(*token),
                   page.changes.size(), page.resync_required ? " (resync required)" : "");
        if (page.resync_required) {
            start_resync(top_id);
            // Without a token from the provider the latest one is taken; storing the empty one
            // would leave the next request without a position in the feed.
            if (page.new_change_token.empty())
                page.new_change_token = co_await get_latest_change_token(top_id);
        } else {
            _preprocess_changes(page.changes);
            if (!page.changes.empty()) {
                found = true;
                // Must come before process_changes, which overwrites or deletes the very rows that
                // are read here.
                fill_old_resources(page.changes);
                Changes record;
                record.changes.assign(page.changes.begin(), page.changes.end());
                group().hub().publish(std::move(record));
                publish_updates(process_changes(page.changes));
            }
        }
        // Only now: a page that failed is fetched again at the next poll.
        live->set_change_token(top_id, page.new_change_token);
        token = page.new_change_token;
        if (!page.has_next) break;
    }
    co_return found;
}

// Keeps at most one resync per top: a running one is cancelled and replaced, since the new scan
// covers the whole top anyway.
void CloudService::start_resync(const std::string& top_id) {
    if (auto it = resyncs_.find(top_id); it != resyncs_.end()) {
        it->second.cancel();
        resyncs_.erase(it);
    }
    // Recorded so that a resync cut short by a restart is started again by polling_add. The
    // record hangs on the top's stored resource; a top never stored has nothing to hang it on.
    if (live_db()->has_resource(top_id)) live_db()->set_resync_time(top_id, cloud::now_unix_time());
    // The weak pointer and the id are passed as arguments, which are copied into the coroutine's
    // frame; captures would die with the lambda while the task still runs. A task that has not
    // begun does not keep the service alive, but once begun it holds the service until it ends.
    std::weak_ptr<Work> weak = weak_from_this();
    auto run = [](std::weak_ptr<Work> weak, std::string top) -> async::Task<void> {
        auto self = std::static_pointer_cast<CloudService>(weak.lock());
        if (!self) co_return;
        co_await self->_resync(top);
        // Reached just when _resync completes. After an error or a cancellation the time stays
        // recorded, and the next polling_add tries again.
        if (self->live_db()->has_resource(top)) self->live_db()->clear_resync_time(top);
    };
    auto ref = async::spawn(run(weak, top_id), "resync " + top_id);
    resyncs_[top_id] = ref;
    SubTaskHandlers handlers;
    handlers.on_error = [top_id](async::TaskRef, std::exception_ptr e) {
        log::error_exc(e, "While resyncing {}", ::orvane::repr(top_id));
    };
    subs().add(ref, {{"resync", top_id}}, std::move(handlers));
}

// An item the live database does not hold keeps an empty old resource. Changes of other classes
// pass through untouched.
void CloudService::fill_old_resources(std::vector<ChangePtr>& changes) {
    auto live = live_db();
    for (auto& change : changes) {
        if (auto* rc = dynamic_cast<ResourceChange*>(change.get())) {
            rc->old_full_cl_res = live->get_full_resource(rc->full_cl_res.cl_id);
        } else if (auto* rd = dynamic_cast<ResourceDelete*>(change.get())) {
            rd->old_full_cl_res = live->get_full_resource(rd->cl_id);
        }
    }
}

// Applies a batch to both databases and returns the node updates without publishing them, so
// callers announce them after the transactions have ended. Both transactions span the whole batch:
// an exception part way also undoes the changes before it.
std::vector<UpdatePtr> CloudService::process_changes(const std::vector<ChangePtr>& changes) {
    auto db = sync_db();
    auto live = live_db();
    std::vector<UpdatePtr> updates;
    live->exec_transaction([&] {
        db->exec_transaction([&] {
            for (const auto& change : changes) {
                if (const auto* rc = dynamic_cast<const ResourceChange*>(change.get())) {
                    const auto& res = rc->full_cl_res;
                    live->save_resource(res);
                    const auto& parent_ids = res.cl_parent_ids;
                    // Node ids of the parents under which the item already has a node. Take an
                    // item moved from folder A to folder B: its node under A yields a NodeRemove,
                    // B is not in the set, and the second loop yields a NodeAdd there. If it is in
                    // both, A gets a NodeUpdate and B a NodeAdd.
                    std::set<std::int64_t> holding;
                    for (auto& node : db->get_cl_node_choices(res.cl_id)) {
                        // A node without a parent, or whose parent row is gone, is neither updated
                        // nor reported as removed.
                        if (!node.parent_id) continue;
                        auto parent = db->get_cl_node(*node.parent_id);
                        if (!parent) continue;
                        if (std::find(parent_ids.begin(), parent_ids.end(), parent->cl_id) !=
                            parent_ids.end()) {
                            // Nodes with any other flag keep their stored values; subscribers
                            // learn the new state from cl_res in the update.
                            if (node.sync_flags == SyncFlag::UNSYNCED &&
                                node.as_CloudItem() != res.as_CloudItem()) {
                                db->update_cl_node(node.node_id, res.as_CloudItem());
                                // Assigns just the CloudItem part, so the copy sent to subscribers
                                // matches the row written above and keeps its node id, parent and
                                // flags.
                                static_cast<CloudItem&>(node) = res.as_CloudItem();
                            }
                            holding.insert(parent->node_id);
                            auto update = make_update<NodeUpdate>(std::move(node));
                            update->cl_res = res.as_CloudResource();
                            updates.push_back(std::move(update));
                        } else {
                            // Makes the update only; the node's row is not deleted at this point.
                            updates.push_back(node_remove(std::move(node), REMOVED_NOT_PARENT));
                        }
                    }
                    for (const auto& parent_id : parent_ids) {
                        // One cloud folder can have several nodes, and the child is added under
                        // each. Recording the parent at once keeps a repeated parent id from
                        // adding the child twice.
                        for (const auto& parent : db->get_cl_node_choices(parent_id)) {
                            if (holding.contains(parent.node_id)) continue;
                            holding.insert(parent.node_id);
                            if (auto choice = add_cl_node_choice(parent, res.as_CloudResource())) {
                                auto update = make_update<NodeAdd>(std::move(*choice));
                                update->cl_res = res.as_CloudResource();
                                updates.push_back(std::move(update));
                            }
                        }
                    }
                } else if (const auto* rd = dynamic_cast<const ResourceDelete*>(change.get())) {
                    live->delete_resource(rd->cl_id);
                    // An item with two parents has two nodes and so yields two removals.
                    for (auto& node : db->get_cl_node_choices(rd->cl_id))
                        updates.push_back(node_remove(std::move(node), REMOVED_DELETED));
                }
            }
        });
    });
    return updates;
}

// Sends a single resource, found outside the feed, down the same path as a feed page, but puts no
// Changes record on the syncer's hub. Where both are wanted, publish_resource has to run first,
// because this call overwrites the old resource it reads.
void CloudService::process_resource(const FullCloudResource& resource) {
    auto change = std::make_shared<ResourceChange>();
    change->full_cl_res = resource;
    std::vector<ChangePtr> changes{change};
    publish_updates(process_changes(changes));
}

void CloudService::process_resource_delete(const std::string& cl_id,
                                           std::optional<db::Json> props) {
    auto change = std::make_shared<ResourceDelete>();
    change->cl_id = cl_id;
    change->props = std::move(props);
    std::vector<ChangePtr> changes{change};
    publish_updates(process_changes(changes));
}

// The other half of process_resource: announces the change on the syncer's hub and leaves both
// databases as they are.
void CloudService::publish_resource(const FullCloudResource& resource) {
    auto change = std::make_shared<ResourceChange>();
    change->full_cl_res = resource;
    std::vector<ChangePtr> changes{change};
    fill_old_resources(changes);
    Changes record;
    record.changes.assign(changes.begin(), changes.end());
    group().hub().publish(std::move(record));
}

// ---- matching children ----

async::Task<FullResources> CloudService::get_matching_cloud_child(std::int64_t parent_node_id,
                                                                  std::string name,
                                                                  CloudType type) {
    auto parent = sync_db()->get_cl_node(parent_node_id);
    if (!parent) throw ParentNotFoundError(fmt::format("Parent node {} not found", parent_node_id));
    // The two special tops are not ordinary folders, so their children come from listings of their
    // own.
    if (parent->cl_id == SHARED_CL_ID)
        co_return co_await list_matching_shared_with_me_items(name, type);
    if (parent->cl_id == TEAM_CL_ID) {
        // Team roots are matched as folders, so a search for another type is answered without a
        // request.
        if (type != CloudType::FOLDER) co_return FullResources{};
        co_return co_await list_matching_team_roots(name);
    }
    co_return co_await list_actual_matching_children(parent->cl_id, name, type);
}

// Looks in the sync database first and asks the cloud just when needed. If the parent was listed
// less than RECENT_REFRESH_INTERVAL ago, a miss is taken as the answer. Otherwise the parent is
// listed, the child is searched for by name, and the database is asked again.
async::Task<std::optional<CloudNodeChoice>> CloudService::get_matching_child_cl_node_choice(
    std::int64_t parent_node_id, std::string name, CloudType type) {
    auto db = sync_db();
    if (auto found = db->get_matching_child_cl_node_choice(parent_node_id, name, type))
        co_return found;
    auto parent = db->get_cl_node(parent_node_id);
    if (!parent) throw ParentNotFoundError(fmt::format("Parent node {} not found", parent_node_id));
    auto listed_at = live_db()->get_refresh_time(parent->cl_id);
    if (listed_at && cloud::now_unix_time() - *listed_at < RECENT_REFRESH_INTERVAL)
        co_return std::nullopt;
    // A listing of the parent first, shared with one already running.
    auto listing = shared_listing(parent_node_id, parent->cl_id);
    co_await wait_shared(listing);
    auto matches = co_await get_matching_cloud_child(parent_node_id, name, type);
    // This is what creates the nodes that the lookup below can find.
    for (const auto& res : matches) process_resource(res);
    co_return db->get_matching_child_cl_node_choice(parent_node_id, name, type);
}

async::Task<std::optional<CloudNodeChoice>> CloudService::get_matching_child_cl_node_choice_by_id(
    std::int64_t parent_node_id, std::string cl_id) {
    auto db = sync_db();
    auto found = db->get_child_cl_node_choice_by_id(parent_node_id, cl_id);
    if (!found) {
        auto file = co_await get_file(cl_id);
        if (file) process_resource(*file);
        // Still empty when the file does not exist or lies under other parents.
        found = db->get_child_cl_node_choice_by_id(parent_node_id, cl_id);
    }
    // A node that already has a file system node is taken, so it is reported as no match.
    if (found && db->has_fs_node(found->node_id)) co_return std::nullopt;
    co_return found;
}

// ---- storage quota ----

async::Task<void> CloudService::trigger_update_account_storage_info() {
    // Not a coroutine itself: keep() is evaluated at the call, not when the task first runs.
    return update_storage_info(keep());
}

async::Task<void> CloudService::update_storage_info(Keep) {
    auto info = co_await get_backup_storage_info();
    // Copied after the request, so that account changes made while it was in flight are not
    // overwritten by an older copy.
    auto account = *var(ACCOUNT);
    // A null limit stands for unlimited storage.
    nlohmann::ordered_json quota = {{"used_bytes", info.used_bytes}, {"limit_bytes", nullptr}};
    if (info.limit_bytes) quota["limit_bytes"] = *info.limit_bytes;
    account.extras.set("quota_info", quota.dump());
    var(SYSTEM)->save_account(account);
}

// Does not return normally: once the prompt is answered it throws Retry, which makes the caller
// start the upload over. Uploads that fail together share one prompt, and a new one opens when the
// last is done.
async::Task<void> CloudService::wait_space_retry(std::string message) {
    auto prompts = var(CLOUD_PROMPTS);
    if (!space_prompt_ || space_prompt_->done()) {
        space_prompt_ = prompts->wait_insufficient_space_retry(*var(ACCOUNT));
        subs().add(space_prompt_->ref(), {{"prompt", std::string("insufficient-space")}});
    }
    // Waiting leaves the one prompt open for the other uploads when this one is cancelled.
    auto prompt = space_prompt_->ref();
    co_await wait_shared(prompt);
    // Cleared before the sleep, so uploads of every size may try again. The jitter below spreads
    // out those that were released by the same answer.
    min_failed_size_.reset();
    co_await async::sleep(SPACE_RETRY_WAIT + space_retry_jitter());
    throw Retry(std::move(message));
}

async::Task<void> CloudService::handle_insufficient_space_error(std::int64_t uploaded_size) {
    // Keeps the smallest size refused so far. After refusals at 500 and 200 bytes it is 200: an
    // upload of 300 then waits, while one of 150 goes ahead.
    min_failed_size_ =
        min_failed_size_ ? std::min(*min_failed_size_, uploaded_size) : uploaded_size;
    co_await wait_space_retry(SPACE_RETRIED);
}

async::Task<void> CloudService::has_sufficient_space(std::int64_t size) {
    if (!min_failed_size_) co_return;
    // An equal size counts as too large, since exactly that size was refused.
    if (size >= *min_failed_size_) {
        log::info("Uploads are paused due to insufficient space in the cloud.");
        co_await wait_space_retry(SPACE_RETRIED + " (2)");
    }
    log::debug(
        "Upload of {} bytes goes ahead: smaller than the upload the cloud refused ({} bytes)", size,
        *min_failed_size_);
}

// ---- re-authentication ----

async::Task<void> CloudService::prompt_reauthenticate(std::string reason,
                                                      std::shared_ptr<const cloud::Error> error) {
    if (error)
        log::info("Prompting reauthentication because of error {}",
                  ::orvane::repr(std::string(error->what())));
    auto prompts = var(CLOUD_PROMPTS);
    auto group_ptr = this->group_ptr();
    // Declared before the guard and therefore destroyed after it, so the callback is gone before
    // the event it refers to.
    async::Event changed;
    std::function<void(std::shared_ptr<cloud::Account>)> on_change =
        [&changed](std::shared_ptr<cloud::Account>) { changed.set(); };
    // Registered before the prompt opens, so an account update that arrives early is not missed.
    auto id = group_ptr->add_var_callback(ACCOUNT, std::move(on_change));
    VarCallbackGuard guard(*group_ptr, ACCOUNT, id);
    // A caller that finds a prompt open joins it, and its own reason is not shown.
    if (!reauth_prompt_ || reauth_prompt_->done()) {
        reauth_prompt_ = prompts->reauthenticate(*var(ACCOUNT), reason);
        subs().add(reauth_prompt_->ref(), {{"prompt", std::string("reauthenticate")}});
    }
    // Waits for the account and not for the prompt, so an update from elsewhere ends the wait as
    // well.
    co_await changed.wait();
    // The account is updated: withdraw the prompt.
    if (reauth_prompt_ && !reauth_prompt_->done()) reauth_prompt_->cancel();
}

}  // namespace orvane::sync::cloudwork
