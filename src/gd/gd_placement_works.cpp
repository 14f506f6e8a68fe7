// The Drive placement and removal works: ChangeSyncedGDDir, MountTopGDItem, AddLocalGDItem,
// RemoveCloudGDItem.
#include <filesystem>
#include <optional>
#include <string>

#include "fs/fs_impl.h"
#include "fs/mime_types.h"
#include "fs/naming.h"
#include "gd/gd_cloud_service.h"
#include "gd/gd_errors.h"
#include "gd/gd_works.h"
#include "sync/cloud/errors.h"
#include "sync/cloudwork/cloud_service.h"
#include "sync/engine/node_work.h"
#include "sync/engine/prompts.h"
#include "sync/engine/supervisor.h"
#include "sync/engine/update_records.h"
#include "sync/engine/vars.h"
#include "utils/log.h"

namespace orvane::gd {

using sync::Drop;
using sync::SpecialNodeID;
using sync::SyncFlag;
using ConflictOption = api::syncprefsapi::ConflictResolutionOption;

namespace {

constexpr std::int64_t GDPLACE_MAIN = sync::node_id(SpecialNodeID::MAIN);
constexpr std::int64_t GDPLACE_TEAM = sync::node_id(SpecialNodeID::TEAM);

// The reason shown when Drive refuses a download; none for a plain refusal.
std::optional<std::string> gdplace_refusal_reason(std::exception_ptr error) {
    // An exception_ptr can only be examined by rethrowing it, so the catch clauses do the sorting.
    // The first clause that fits wins, which is why the Drive-specific type is tested before the
    // general one.
    try {
        std::rethrow_exception(error);
    } catch (const GDDownloadAbusiveFile&) {
        return "File is marked as malware or spam and can only be downloaded by the owner";
    } catch (const cloud::InsufficientPermissions& e) {
        const std::string text = e.message.empty() ? std::string(e.what()) : e.message;
        // The same refusal can arrive as a plain permission error, told apart only by its wording.
        if (text.find("malware or spam") != std::string::npos)
            return "File is marked as malware or spam and can only be downloaded by the owner";
    } catch (const std::exception&) {
    }
    // Other errors derived from std::exception end up here as well, so the caller can show the
    // prompt without a reason.
    return std::nullopt;
}

// Callers must pass a non-null pointer, since rethrowing a null one is undefined. Errors derived
// from InsufficientPermissions count too.
bool gdplace_is_refusal(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const cloud::InsufficientPermissions&) {
        return true;
    } catch (const std::exception&) {
    }
    return false;
}

}  // namespace

// ---- ChangeSyncedGDDir ----

void ChangeSyncedGDDir::_refresh_cloud_item(const sync::SyncedItem& child) {
    ChangeSyncedDir::_refresh_cloud_item(child);
    // Folders and ordinary files are not exported, so the export option cannot change their
    // format.
    if (child.is_dir() || !is_google_item(child.as_CloudItem())) return;
    const std::string wanted = cloud()->get_local_name(child.as_CloudItem());
    // Only the extensions are compared, in lower case. 'Plan.docx' on disk with 'Plan.odt' wanted
    // leads to a new download, while a changed title or 'Plan.DOCX' against 'Plan.docx' does not.
    const auto have = fs::ascii_lower(fs::splitext(child.fs_name).second);
    if (have == fs::ascii_lower(fs::splitext(wanted).second)) return;
    // The export option changed: the document is fetched again in the new format.
    log::info("Re-exporting {} as {}", ::orvane::repr(child.fs_name), ::orvane::repr(wanted));
    // The resync is queued on the child's own changer work instead of being done here; without
    // such a work nothing is queued.
    if (auto work = supervisor()->get_changer_work(child.node_id))
        work->new_op(sync::ChoiceResync{});
}

// ---- MountTopGDItem ----

async::Task<void> MountTopGDItem::_do() {
    // The feeds are added before the base work is awaited, so they are in place even while the
    // mounting is suspended.
    auto db = sync_db();
    auto service = cloud();
    const std::int64_t id = synced_id();
    if (id == GDPLACE_MAIN) {
        if (auto main = db->get_cl_node(id)) service->polling_add(main->cl_id);
    } else if (id == GDPLACE_TEAM) {
        // Each synced shared drive has a feed of its own.
        for (const auto& drive : db->get_synced_children(id)) service->polling_add(drive.cl_id);
    } else if (auto item = db->get_synced_item(id);
               item && any_flag(item->sync_flags, SyncFlag::EXT)) {
        // An item synced on its own: its shared drive's feed, when it is in one.
        auto node = db->get_cl_node(id);
        // Climbs until the parent id is absent or not above zero. The cap of 10000 steps ends the
        // walk even if the parent links form a loop.
        for (int depth = 0; node && node->parent_id && *node->parent_id > 0 && depth < 10000;
             ++depth)
            node = db->get_cl_node(*node->parent_id);
        // The node left over is the topmost one reached. For a folder F in shared drive D, the
        // climb goes from F to D, whose parent is TEAM, so D's feed is added. A broken chain
        // leaves no node and adds nothing.
        if (node && node->parent_id == GDPLACE_TEAM) service->polling_add(node->cl_id);
    }
    co_await MountTopItem::_do();
}

// ---- AddLocalGDItem ----

std::optional<std::string> AddLocalGDItem::_get_local_match(std::string path,
                                                            sync::CloudNodeChoice choice) {
    // The base work's match takes precedence; the search below is a fallback for Google documents
    // with a known parent.
    if (auto found = AddLocalItem::_get_local_match(path, choice)) return found;
    if (!is_google_item(choice.as_CloudItem()) || !choice.parent_id) return std::nullopt;
    // 'Report.docx' beside it is the document 'Report' exported earlier (or elsewhere).
    auto db = sync_db();
    const std::string folder = std::filesystem::path(path).parent_path().string();
    for (const auto& entry : fs::impl().list_dir(folder)) {
        if (!entry.info || entry.info->type != fs::FileType::REG) continue;
        // The part before the extension must equal the cloud name exactly, case included.
        if (fs::splitext(entry.name).first != choice.cl_name) continue;
        const auto mime = fs::mime::get_mime_type(entry.name);
        // The name must also map to an export type, or an unrelated file that merely shares the
        // title would be taken for the document.
        if (!mime || !is_export_mime_type(*mime)) continue;
        // A name the database already has under this parent belongs to another item, and matching
        // it would tie two cloud items to one local file. The first entry that passes every test
        // is returned.
        if (db->get_fs_node_child_id(*choice.parent_id, entry.name)) continue;
        return entry.name;
    }
    return std::nullopt;
}

// The error is carried out of the handler in a variable because C++ does not allow co_await inside
// a catch block, and the refusal path has to await the prompt.
async::Task<void> AddLocalGDItem::_do() {
    std::exception_ptr error;
    try {
        co_await AddLocalItem::_do();
    } catch (const std::exception&) {
        error = std::current_exception();
    }
    if (error) {
        // Only a refusal is turned into a choice; other failures go on to the caller unchanged.
        if (!gdplace_is_refusal(error)) std::rethrow_exception(error);
        // Drive will not hand the file over: it stays unsynced and the user is told once.
        auto db = sync_db();
        // Read before the new choice is committed, since the prompt still needs the parent and the
        // name. A missing record gives parent 0 and an empty name.
        const auto choice = db->get_cl_node_choice(f.cl_node_id);
        db->commit_choice(f.cl_node_id, SyncFlag::UNSYNCED);
        co_await _prompt_cannot_download(choice ? choice->parent_id.value_or(0) : 0,
                                         choice ? choice->cl_name : std::string(),
                                         gdplace_refusal_reason(error));
    }
    co_await _record_head_revision_of_node(f.cl_node_id);
    // A shared drive newly chosen for sync: its changes come through its own feed.
    if (auto node = sync_db()->get_cl_node(f.cl_node_id); node && node->parent_id == GDPLACE_TEAM)
        cloud()->polling_add(node->cl_id);
}

// ---- RemoveCloudGDItem ----

async::Co<void> RemoveCloudGDItem::_conflict_resolution(sync::SyncedItem item) {
    // A Google document is judged by the time of its head revision; anything else keeps the base
    // work's check.
    if (!is_google_item(item.as_CloudItem()))
        co_return co_await RemoveCloudItem::_conflict_resolution(item);
    auto service = _gd_cloud();
    std::optional<double> head;
    std::exception_ptr error;
    try {
        // Missing permission and missing revision support are expected answers and pass without a
        // log entry. In both cases, as after a logged error, `head` stays empty and no conflict is
        // raised.
        head = co_await head_revision_time(service, item.cl_id);
    } catch (const cloud::InsufficientPermissions&) {
    } catch (const GDRevisionsNotSupported&) {
    } catch (const std::exception&) {
        error = std::current_exception();
    }
    if (error) log::warning_exc(error, "While checking for conflicts before removing a cloud item");
    if (!head) co_return;

    auto ldb = live_db();
    // The time to compare with is chosen in this order: the stored revision time, then the
    // modification time in the work's file info, then the one in the synced record.
    double before = item.fs_mtime;
    if (auto stored = last_synced_rev_mtime(*ldb, item.cl_id))
        before = *stored;
    else if (f.file_info)
        before = f.file_info->mtime();
    // Stored whichever way the comparison ends, so a later check measures from this revision.
    // `before` has to be read first, or the head would be compared with itself.
    ldb->set_cl_extras(item.cl_id, sync::CloudExtra::LAST_SYNCED_REV_MTIME, db::Json(*head));
    if (!gd_earlier(before, *head)) co_return;

    // Someone edited the document in the cloud since it was last synced here.
    log::info(
        "There is a file conflict for {} in which a local deletion happened at the same time as "
        "a cloud edit. {}",
        item.cl_name, ::orvane::repr(item));
    using P = sync::LocalDeleteCloudModifyConflictPrompt;
    auto prefs = sync_prefs();
    // Without preferences the user is asked, so neither side is given up silently.
    ConflictOption option = ConflictOption::ALWAYS_ASK;
    if (prefs) option = co_await prefs->get_conflict_resolution_option_for_case(P::CASE);
    bool keep_cloud = false;
    if (option == ConflictOption::ALWAYS_ASK) {
        auto node = get_node_work();
        // The prompt hangs on a node work; without one there is nobody to ask, and the work is
        // dropped instead of guessing an answer.
        if (!node) throw Drop("No node work to ask about the conflict");
        auto prompt =
            node->add_prompt(sync::make_prompt<P>({.node_id = item.node_id, .name = item.cl_name}));
        const sync::PromptOption answer = co_await sync::wait_prompt(prompt);
        group().hub().publish(
            sync::SyncedItemConflicted(item, P::CASE, "MANUAL", std::string(answer.text)));
        keep_cloud = P::option_of(answer) == P::Option::KEEP_CLOUD;
    } else if (option == ConflictOption::KEEP_CLOUD) {
        // The automatic branches publish the same event as a user's answer, marked "AUTOMATIC" and
        // carrying the text of the option that was applied.
        group().hub().publish(sync::SyncedItemConflicted(
            item, P::CASE, "AUTOMATIC", std::string(P::option(P::Option::KEEP_CLOUD).text)));
        keep_cloud = true;
    } else {
        group().hub().publish(sync::SyncedItemConflicted(
            item, P::CASE, "AUTOMATIC", std::string(P::option(P::Option::KEEP_LOCAL).text)));
    }
    // When the local deletion wins, nothing more is needed for the conflict.
    if (!keep_cloud) co_return;
    // The answer may have taken a long time, so the item is read from the cloud again. It may be
    // gone by then, which drops the work.
    auto fresh = co_await service->get_file(item.cl_id);
    if (!fresh) throw Drop("File is gone");
    service->process_resource(*fresh);
    co_await _download_again(item, fresh);
}

// Handles a refused download as AddLocalGDItem does: the item becomes UNSYNCED and the prompt
// gives the reason when one is known. Other errors are rethrown.
async::Co<void> RemoveCloudGDItem::_download_again(sync::SyncedItem item,
                                                   std::optional<sync::FullCloudResource> fresh) {
    std::exception_ptr error;
    try {
        co_await RemoveCloudItem::_download_again(item, fresh);
    } catch (const std::exception&) {
        error = std::current_exception();
    }
    if (!error) co_return;
    if (!gdplace_is_refusal(error)) std::rethrow_exception(error);
    sync_db()->commit_choice(item.node_id, SyncFlag::UNSYNCED);
    co_await _prompt_cannot_download(item.parent_id.value_or(0), item.cl_name,
                                     gdplace_refusal_reason(error));
}

}  // namespace orvane::gd
