// The Drive transfer works: ModifyLocalGDReg, ModifyCloudGDReg, AddCloudGDItem.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "async/coreloop.h"
#include "async/sync_primitives.h"
#include "fs/fs_impl.h"
#include "fs/mime_types.h"
#include "fs/naming.h"
#include "gd/gd_cloud_service.h"
#include "gd/gd_link.h"
#include "gd/gd_works.h"
#include "sync/cloud/errors.h"
#include "sync/cloudwork/cloud_service.h"
#include "sync/engine/node_work.h"
#include "sync/engine/prompts.h"
#include "sync/engine/supervisor.h"
#include "sync/engine/update_records.h"
#include "utils/log.h"

namespace orvane::gd {

using api::syncprefsapi::ConflictCase;
using ConflictOption = api::syncprefsapi::ConflictResolutionOption;
using sync::Complete;
using sync::Drop;
using sync::Retry;
using sync::SyncFlag;

namespace {

// A refused operation can surface as either code. The callers tolerate both when they set a
// modified time and rethrow other filesystem errors.
bool gdxfer_is_permission_error(const std::filesystem::filesystem_error& e) {
    return e.code() == std::errc::permission_denied ||
           e.code() == std::errc::operation_not_permitted;
}

// Drive's "something went wrong on our side": the session it was uploading to is not trusted
// again.
bool gdxfer_is_internal_error(std::exception_ptr error) {
    // Rethrowing is the way to sort a stored exception by type. An InternalServerError counts
    // whatever it carries, a MiscClientError only by its reason, and other standard exceptions
    // give false. The pointer must hold an exception, as rethrowing a null one is undefined.
    try {
        std::rethrow_exception(error);
    } catch (const cloud::InternalServerError&) {
        return true;
    } catch (const cloud::MiscClientError& e) {
        return e.reason == "internalError";
    } catch (const std::exception&) {
    }
    return false;
}

}  // namespace

// ---- ModifyLocalGDReg ----

async::Task<void> ModifyLocalGDReg::_do() {
    // C++ forbids co_await inside a catch block, so the handler only notes the refusal and the
    // prompt is awaited after it. The other coroutines here keep a flag or an exception_ptr for
    // the same reason.
    bool denied = false;
    try {
        co_await ModifyLocalReg::_do();
    } catch (const cloud::InsufficientPermissions&) {
        denied = true;
    }
    if (denied) {
        // The row may have disappeared meanwhile; the prompt then gets parent id 0 and an empty
        // name.
        auto item = sync_db()->get_synced_item(synced_id());
        co_await _prompt_cannot_download(item ? item->parent_id.value_or(0) : 0,
                                         item ? item->cl_name : std::string(), std::nullopt);
    }
    // The recorded time is the baseline that ModifyCloudGDReg::_conflict_resolution later reads to
    // tell a new cloud edit from one already synced. An exception other than the refusal leaves
    // before this step.
    co_await _record_head_revision_of_node(synced_id());
}

// Handles link files, whose sync is a matter of metadata, and ends by an exception in each case:
// Complete once the row is updated, Drop when the file is no link or has vanished.
async::Co<void> ModifyLocalGDReg::_handle_excluded(std::string path, sync::CloudResource resource) {
    if (!is_gdlink(path)) throw Drop("File is not a Google-format file");
    auto& fsi = fs::impl();
    // The link file stays as it is: it points at the same document, only the times follow.
    try {
        fsi.set_mtime(path, resource.cl_mtime);
    } catch (const std::filesystem::filesystem_error& e) {
        // A file whose time may not be changed is still recorded below with the time it really
        // has.
        if (!gdxfer_is_permission_error(e)) throw;
        log::info("Permission error while modifying {} mtime", ::orvane::repr(path));
    }
    // The file is read back after set_mtime so that the row holds what the disk reports, which may
    // differ from the requested time if the change was refused.
    auto now = fsi.get_file_info(path);
    if (!now) throw Drop("File is gone");
    // The local columns come from the file as it is now and the cloud columns from the resource,
    // so the row describes both sides as being in step.
    sync_db()->update_synced_item(
        synced_id(), {},
        {{"fs_mtime", now->mtime()}, {"fs_size", now->size}, {"fs_ino", now->node_id}},
        {{"cl_mtime", resource.cl_mtime},
         {"cl_size", resource.cl_size},
         {"cl_checksum", resource.cl_checksum}});
    throw Complete("Google File metadata updated");
    // Not reached, since the paths above all throw. It is the only co_ keyword in this body, and
    // without one the function would not be a coroutine.
    co_return;
}

// ---- ModifyCloudGDReg ----

async::Task<void> ModifyCloudGDReg::_do() {
    // The upload comes before the recording, so that the stored baseline takes in the edit just
    // sent. With the order reversed, our own upload would later look like a cloud edit made since
    // the last sync.
    co_await ModifyCloudReg::_do();
    co_await _record_head_revision_of_node(synced_id());
}

// Asks the user what to do when the revisions may not be read. It does not return normally: REVERT
// and a missing node work end in Drop, another answer in Retry, so callers need no check after
// awaiting it.
async::Co<void> ModifyCloudGDReg::denied(sync::SyncedItem item) {
    auto node = get_node_work();
    if (!node) throw Drop("Insufficient permissions to read the cloud item's revisions");
    auto prompt = node->add_prompt(sync::make_prompt<sync::ModifyCloudPermissionErrorPrompt>(
        {.node_id = synced_id(), .action = "modify", .name = item.cl_name, .parent_name = {}}));
    // The slot is given up for the wait and not taken back, because both outcomes end this run.
    slot_.release();
    const auto answer = co_await sync::wait_option(prompt);
    if (answer == sync::ModifyCloudPermissionErrorPrompt::Option::REVERT) {
        // The overwrite flag makes the queued cloud change replace the local edit. Yielding lets
        // other tasks run before this work drops out.
        if (auto changer = supervisor()->find_changer_work(synced_id()))
            changer->new_op(sync::CloudModify{.overwrite_local_changes = true});
        co_await async::yield_now();
        throw Drop("Dropping then getting cloud changes...");
    }
    throw Retry("Retrying after ModifyErrorPrompt");
}

// Decides whether a local file still equals its cloud document, with the cheap tests first and the
// request for the head revision last. False means that the file counts as edited.
async::Co<bool> ModifyCloudGDReg::_is_unchanged(std::string path, fs::FileInfo info,
                                                sync::FullCloudResource resource) {
    // A link file's content is ours, never the document's: nothing goes up.
    if (is_gdlink(path)) co_return true;
    if (!is_google_item(resource.as_CloudItem()))
        co_return co_await ModifyCloudReg::_is_unchanged(path, info, resource);
    auto item = sync_db()->get_synced_item(synced_id());
    if (!item) throw Drop("Row is gone");
    // Times less than a second apart are taken as equal: a stored 1000.0 against a file at 1000.6
    // is unchanged, while a file at 1001.0 goes on to the head revision.
    if (std::abs(item->cl_mtime - info.mtime()) < 1.0) co_return true;

    std::optional<double> head;
    bool refused = false;
    std::exception_ptr error;
    try {
        head = co_await head_revision_time(_gd_cloud(), resource.cl_id);
    } catch (const cloud::InsufficientPermissions&) {
        refused = true;
    } catch (const GDRevisionsNotSupported&) {
    } catch (const std::exception&) {
        // Failures other than a refusal or missing revision support are logged and leave head
        // empty, which gives false below. An unreadable history thus never passes a local edit off
        // as unchanged.
        error = std::current_exception();
    }
    if (error) log::warning_exc(error, "While checking changes against cloud head revision");
    // This throws, so the lines after it run only when access was not refused.
    if (refused) co_await denied(*item);
    if (!head) co_return false;
    // The file may match the newest revision even though the row's time is out of date, for
    // example when the row was not updated after the last transfer.
    co_return std::abs(*head - info.mtime()) < 1.0;
}

// Settles a Google document edited on both sides. A normal return leaves the local edit standing;
// choosing the cloud queues a CloudModify on the changer and leaves by Drop.
async::Co<void> ModifyCloudGDReg::_conflict_resolution(sync::SyncedItem item,
                                                       sync::FullCloudResource resource,
                                                       fs::FileInfo info) {
    if (!is_google_item(resource.as_CloudItem()))
        co_return co_await ModifyCloudReg::_conflict_resolution(item, resource, info);
    if (is_gdlink(item.fs_name)) co_return;
    auto service = _gd_cloud();
    service->process_resource(resource);

    // Unlike in _is_unchanged, unexpected errors are not caught here: they pass to the caller, so
    // no decision is made on a history that could not be read.
    std::optional<double> head;
    bool refused = false;
    try {
        head = co_await head_revision_time(service, item.cl_id);
    } catch (const cloud::InsufficientPermissions&) {
        refused = true;
    } catch (const GDRevisionsNotSupported&) {
    }
    if (refused) co_await denied(item);
    // With no revision time there is nothing to compare, and the local edit stands.
    if (!head) co_return;

    // The document's own history decides: an edit in the cloud since the last sync conflicts
    // with the local edit, and the later of the two is named as the cause.
    const double cloud_time = *head;
    const double local_time = info.mtime();
    const auto synced_time = last_synced_rev_mtime(*live_db(), item.cl_id);
    // With a synced time of 100 and a cloud time of 200, a local time of 150 gives "cloud" and one
    // of 300 gives "local". If the synced time is missing, or is also 200, only a local time at
    // least a second before the cloud's is a conflict: 150 gives "cloud", 300 gives none.
    std::optional<std::string> cause;
    if (synced_time && gd_earlier(*synced_time, cloud_time))
        cause = gd_earlier(local_time, cloud_time) ? "cloud" : "local";
    else if (gd_earlier(local_time, cloud_time))
        cause = "cloud";
    if (!cause) co_return;

    log::info("There is a later {} edit of {} that is causing a conflict. {}", *cause,
              ::orvane::repr(item.fs_name), repr());
    ConflictOption option;
    // The item's sync directions come before the preference: without UPLOAD the cloud version must
    // win, and without DOWNLOAD the local one. With neither flag the first test decides, for the
    // cloud. The preference is asked only for two-way items.
    if (!has_flag(item.sync_flags, SyncFlag::UPLOAD)) {
        option = ConflictOption::KEEP_CLOUD;
    } else if (!has_flag(item.sync_flags, SyncFlag::DOWNLOAD)) {
        option = ConflictOption::KEEP_LOCAL;
    } else {
        auto prefs = sync_prefs();
        option = co_await prefs->get_conflict_resolution_option_for_case(
            ConflictCase::LOCAL_EDIT_CLOUD_EDIT);
    }
    using P = sync::ModifyConflictPrompt;
    // Captures by reference, which holds because it is called only within this coroutine, while
    // item and cause are alive. The event carries the id of the option taken and whether the user
    // or the settings chose it.
    auto publish = [&](std::string mode, P::Option taken) {
        group().hub().publish(std::make_shared<sync::SyncedItemConflicted>(
            item, ConflictCase::LOCAL_EDIT_CLOUD_EDIT, std::move(mode),
            std::string(P::option(taken).id), cause));
    };
    // Only queues the change. Each use is followed by a yield and a Drop, so that this upload does
    // not go on beside the change that replaces its file.
    auto keep_cloud = [&]() {
        if (auto changer = supervisor()->find_changer_work(synced_id()))
            changer->new_op(sync::CloudModify{.overwrite_local_changes = true});
    };

    if (option == ConflictOption::ALWAYS_ASK) {
        auto node = get_node_work();
        // Nothing is chosen on the user's behalf: without a node work to carry the prompt, the
        // upload is dropped.
        if (!node) throw Drop("Conflict needs an answer and there is no one to ask");
        auto prompt = node->add_prompt(sync::make_prompt<P>(
            {.node_id = synced_id(), .name = resource.cl_name, .cause = *cause}));
        // Waiting for the user must not keep other transfers from their slots.
        slot_.release();
        const auto answer = co_await sync::wait_option(prompt);
        publish("MANUAL", answer);
        if (answer == P::Option::KEEP_CLOUD) {
            keep_cloud();
            co_await async::yield_now();
            throw Drop("Dropping then getting cloud changes...");
        }
        // Keeping the local version lets the upload continue, so the slot released before the wait
        // has to be acquired again first.
        co_await slot_.acquire(supervisor());
        co_return;
    }
    if (option == ConflictOption::KEEP_CLOUD) {
        publish("AUTOMATIC", P::Option::KEEP_CLOUD);
        keep_cloud();
        co_await async::yield_now();
        throw Drop("Dropping then getting cloud changes...");
    }
    // Options other than ALWAYS_ASK and KEEP_CLOUD arrive here and are published as KEEP_LOCAL;
    // returning lets the local edit stand.
    publish("AUTOMATIC", P::Option::KEEP_LOCAL);
}

// Wraps the generic upload to give internal server errors their own treatment; other errors are
// passed on unchanged.
async::Co<sync::FullCloudResource> ModifyCloudGDReg::_modify_reg(
    std::string cl_id, fs::FileInfo info, std::shared_ptr<cloud::ChunkedReader> reader,
    std::string mime_type) {
    std::exception_ptr error;
    try {
        co_return co_await ModifyCloudReg::_modify_reg(cl_id, info, reader, mime_type);
    } catch (const std::exception&) {
        error = std::current_exception();
    }
    if (gdxfer_is_internal_error(error)) {
        log::warning_exc(error, "While uploading modification");
        _reset_progress();
        // The saved session is deleted before Retry is thrown, since the next attempt could
        // otherwise resume the session that failed. It is stored under the file's own cloud id.
        co_await sync::delete_upload_session(live_db(), cloud(), cl_id,
                                             std::string(upload_session_key));
        throw Retry("Encountered an internal error while uploading");
    }
    std::rethrow_exception(error);
}

// ---- AddCloudGDItem ----

async::Co<std::optional<sync::CloudNodeChoice>> AddCloudGDItem::_get_matching_node_choice(
    sync::CloudType type, std::string path) {
    // Shared with _on_regular_file_matched and cleared on each call. A true left from an earlier
    // match would make a file matched by name be handled as a link.
    matched_link_ = false;
    const std::string name = local_name();
    auto service = cloud();
    if (type == sync::CloudType::BLOB && is_gdlink(name)) {
        auto link = get_info(path);
        if (!link) throw Drop("GD-link file is invalid");
        std::optional<sync::CloudNodeChoice> by_id;
        bool parent_gone = false;
        // The link is looked up by the document id inside it, not by file name, so it still finds
        // a document that has been renamed. If the parent has no such child, the search goes on by
        // name.
        try {
            by_id = co_await service->get_matching_child_cl_node_choice_by_id(f.parent_id,
                                                                              link->file_id);
        } catch (const sync::cloudwork::ParentNotFoundError&) {
            parent_gone = true;
        }
        if (parent_gone) throw Drop("Parent cloud node is gone");
        if (by_id) {
            matched_link_ = true;
            co_return by_id;
        }
    }
    auto found = co_await AddCloudItem::_get_matching_node_choice(type, path);
    // A match found by the base class wins, and the export lookup below is only for regular files.
    if (found || type != sync::CloudType::BLOB) co_return found;

    // An exported document put here ('Report.docx') is the document 'Report' it came from.
    const auto mime = fs::mime::get_mime_type(name);
    // Types that no Google document is exported to, and names without a known type, stop here and
    // stay unmatched.
    if (!mime || !is_export_mime_type(*mime)) co_return std::nullopt;
    const std::string stem(fs::splitext(name).first);
    std::optional<sync::CloudNodeChoice> document;
    bool parent_gone = false;
    try {
        document = co_await service->get_matching_child_cl_node_choice(f.parent_id, stem,
                                                                       sync::CloudType::BLOB);
    } catch (const sync::cloudwork::ParentNotFoundError&) {
        parent_gone = true;
    }
    if (parent_gone) throw Drop("Parent cloud node is gone");
    // An ordinary file that happens to bear the stem as its name is rejected: only a Google
    // document can be the source of an export.
    if (document && is_google_item(document->as_CloudItem())) co_return document;
    co_return std::nullopt;
}

// Acts only on matches by document id, so _get_matching_node_choice must have run for this file
// first. It compares the name the document would get now with the name the link has.
async::Co<void> AddCloudGDItem::_on_regular_file_matched(sync::CloudNodeChoice choice) {
    if (!matched_link_) co_return;
    const std::string name = local_name();
    const std::string wanted = cloud()->get_local_name(choice.as_CloudItem());
    if (wanted == name) co_return;
    auto changer = supervisor()->get_changer_work(choice.node_id);
    if (!changer) co_return;
    // Case is folded so that two spellings of one extension do not count as a change of format.
    if (fs::ascii_lower(fs::splitext(wanted).second) !=
        fs::ascii_lower(fs::splitext(name).second)) {
        // Another format now (the export option changed): the link gives way to an export.
        changer->new_op(sync::ChoiceResync{});
        co_return;
    }
    // The document was renamed: the stored name is the link's, so the rename reaches the file.
    sync_db()->update_synced_item(choice.node_id, {}, {}, {{"cl_name", name}});
    changer->new_op(sync::CloudRename{});
}

// Copies the document a link names, records the copy under the local file, then rewrites the link
// to the copy's id. Success ends in Complete; other outcomes leave by Drop, Retry or a passed-on
// error.
async::Co<void> AddCloudGDItem::_handle_excluded(std::string path, fs::FileInfo info,
                                                 SyncFlag flags) {
    const std::string name = local_name();
    if (!is_gdlink(name)) throw Drop("Excluded file is not a Google-format file");
    auto db = sync_db();
    // A file that already has a row must not be copied again, or each further report of it would
    // create another document.
    if (db->get_fs_node_child_id(f.parent_id, name)) throw Drop("File is already synced");
    auto link = get_info(path);
    if (!link) throw Drop("GD-link file is invalid");
    auto parent = db->get_cl_node(f.parent_id);
    if (!parent) throw Drop("Parent cloud node is gone");

    // A link file made here (a copy of one from elsewhere) becomes a copy of its document.
    const std::string cl_name(fs::splitext(name).first);
    auto service = cloud();
    _begin_upload(name, info.size);
    std::optional<sync::FullCloudResource> copy;
    std::optional<std::string> reason;
    try {
        copy = co_await service->copy_file(link->file_id, info.mtime(), parent->cl_id, cl_name);
    } catch (const cloud::NotFound&) {
        reason = "The original file has been permanently deleted or unshared from you.";
    } catch (const cloud::InsufficientPermissions&) {
        reason =
            "You have insufficient permissions to copy the file. You may ask the owner for "
            "permissions, then retry.";
    } catch (const cloud::InternalServerError&) {
        reason =
            "A server-side error has been encountered. You may either retry the operation or "
            "delete the local file.";
    }
    // A reason is set exactly when one of the three handled errors stopped the copy. Other errors
    // have already left, so past this block copy holds a value and may be dereferenced.
    if (reason) {
        _reset_progress();
        auto node = get_node_work();
        if (!node) throw Drop("Failed adding Google File: " + *reason);
        using P = sync::FailedAddingGoogleFilePrompt;
        auto prompt = node->add_prompt(
            sync::make_prompt<P>({.node_id = f.parent_id, .name = name, .reason = *reason}));
        const auto answer = co_await sync::wait_option(prompt);
        switch (answer) {
            case P::Option::CANCEL:
                // Cancelling deletes the local link. The file is looked up first because it may
                // have gone while the prompt was open.
                if (fs::impl().get_file_info(path)) fs::impl().delete_reg(path);
                throw Drop("Failed adding Google File: operation has been cancelled by user.");
            case P::Option::RETRY:
                throw Retry("Failed adding Google File: syncing has been retried by user.");
        }
        throw Drop("Unhandled option");
    }

    // The local file now stands for the copy: recorded, then rewritten to point at it, with no
    // wait in between (the watcher's report of the rewrite finds it recorded).
    const sync::FSItem fs_item{name, std::string(to_text(info.type)), info.mtime(), info.size,
                               info.node_id};
    // The row first holds the size and time from before the rewrite; they are refreshed after it,
    // using this id.
    const std::int64_t id = db->add_synced_item(f.parent_id, fs_item, copy->as_CloudItem(),
                                                std::nullopt, flags, sync::FSFlag::NONE)
                                .node_id;
    service->process_resource(*copy);
    const std::string content = _gd_cloud()->export_gd_link(copy->cl_id);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        // Closing before the test flushes the buffer, so a write that fails only at that point is
        // noticed too.
        out.close();
        if (!out)
            throw std::filesystem::filesystem_error("Could not rewrite the link file", path,
                                                    std::make_error_code(std::errc::io_error));
    }
    try {
        // Set after the content, because writing would move the modified time again.
        fs::impl().set_mtime(path, copy->cl_mtime);
    } catch (const std::filesystem::filesystem_error& e) {
        if (!gdxfer_is_permission_error(e)) throw;
        log::info("Permission error while modifying {} mtime", ::orvane::repr(path));
    }
    if (auto now = fs::impl().get_file_info(path))
        db->update_synced_item(
            id, {}, {{"fs_mtime", now->mtime()}, {"fs_size", now->size}, {"fs_ino", now->node_id}},
            {});
    // Gives the new document its baseline, so that the first later edit can be checked for
    // conflicts.
    co_await _record_head_revision(copy->cl_id);
    throw Complete("Google File copied in the cloud");
}

// Treats internal errors as _modify_reg does, but a new file has no cloud id yet: its session is
// stored under the parent's id, with a key made of the prefix and the file's name.
async::Co<sync::FullCloudResource> AddCloudGDItem::_add_reg(
    std::string parent_cl_id, std::string cl_name, fs::FileInfo info,
    std::shared_ptr<cloud::ChunkedReader> reader) {
    std::exception_ptr error;
    try {
        co_return co_await AddCloudItem::_add_reg(parent_cl_id, cl_name, info, reader);
    } catch (const std::exception&) {
        error = std::current_exception();
    }
    if (gdxfer_is_internal_error(error)) {
        log::warning_exc(error, "While uploading");
        _reset_progress();
        co_await sync::delete_upload_session(live_db(), cloud(), parent_cl_id,
                                             std::string(sync::UL_SESS_ADD_PREFIX) + cl_name);
        throw Retry("Encountered an internal error while uploading");
    }
    std::rethrow_exception(error);
}

}  // namespace orvane::gd
