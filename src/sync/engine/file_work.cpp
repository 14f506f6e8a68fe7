/*
 * Gives file works their shared recovery, download and prompting steps. A failed work enters
 * _recover_on_error, which sorts the exception into a kind and then backs off, waits for a login
 * or asks the user. Downloads run as a separate work whose errors are either replaced by Drop or
 * Retry, or rethrown for that recovery. The retry counters link the two: recovery raises them, and
 * the checksum and permission helpers read and reset them. Many helpers end by throwing, so the
 * code after a call to them runs only in particular cases.
 */
#include "sync/engine/file_work.h"

#include <filesystem>
#include <system_error>

#include "async/sync_primitives.h"
#include "fs/errors.h"
#include "fs/fs_impl.h"
#include "net/errors.h"
#include "sync/cloud/errors.h"
#include "sync/cloudwork/cloud_service.h"
#include "sync/engine/changer_works.h"
#include "sync/engine/file_system.h"
#include "sync/engine/node_work.h"
#include "sync/engine/prompts.h"
#include "sync/engine/supervisor.h"
#include "sync/engine/syncer.h"
#include "sync/engine/syncer_system.h"
#include "sync/engine/vars.h"
#include "sync/engine/work_templates.h"
#include "utils/log.h"

namespace orvane::sync {

namespace {

// The kind is chosen inside the catch handlers and acted on after them, because the actions await
// and a handler cannot.
enum class FileWorkFault {
    TRANSIENT,  // back off, never prompt
    LOGIN,      // a new login
    BAD_REQUEST,
    CHECKSUM,
    OTHER,
};

std::string file_work_error_repr(std::exception_ptr error) {
    return unqualified_name(exception_type_name(error)) + "(" +
           quote_text(exception_message(error)) + ")";
}

}  // namespace

// These accessors look the variable up in the work's group at each call. Where it may be absent,
// as in recovery or after an interrupt, the code asks has_var first.
std::shared_ptr<SyncerSystem> FileWork::system() const {
    return var(SYSTEM);
}
std::shared_ptr<cloud::Account> FileWork::account() const {
    return var(ACCOUNT);
}
std::shared_ptr<SyncDB> FileWork::sync_db() const {
    return var(SYNC_DB);
}
std::shared_ptr<LiveDB> FileWork::live_db() const {
    return var(LIVE_DB);
}
std::shared_ptr<FileSystem> FileWork::fs() const {
    return var(FS);
}
std::shared_ptr<cloudwork::CloudService> FileWork::cloud() const {
    return var(cloudwork::CLOUD);
}
std::shared_ptr<Supervisor> FileWork::supervisor() const {
    return var(SUPERVISOR);
}
std::shared_ptr<api::syncprefsapi::SyncPreferences> FileWork::sync_prefs() const {
    return var(SYNC_PREFS);
}

// The cast is needed because shared_from_this in a const method yields a pointer to const. The
// result can be null, so callers check it before adding a prompt.
std::shared_ptr<NodeWork> FileWork::get_node_work() const {
    return node_work_of(std::const_pointer_cast<Work>(shared_from_this()));
}

// ---- recovery ----

async::Task<void> FileWork::_recover_on_error(std::exception_ptr error) {
    // Cleared before anything is awaited, so no old transfer progress stands while a prompt or a
    // login is pending.
    _reset_transfer_progress();
    FileWorkFault fault = FileWorkFault::OTHER;
    std::shared_ptr<const cloud::Error> login_error;
    std::string login_reason;
    bool must_not_retry = false;
    bool server_error = false;
    bool parent_not_found = false;
    try {
        // Handlers are tried from top to bottom, so the general cloud::Error one must stay below
        // the login errors derived from it, or it would take them first.
        std::rethrow_exception(error);
    } catch (const cloudwork::ParentNotFoundError&) {
        log::debug("Retrying {} as its parent was not found", repr());
        fault = FileWorkFault::TRANSIENT;
        parent_not_found = true;
    } catch (const cloud::RateLimitExceeded&) {
        fault = FileWorkFault::TRANSIENT;
    } catch (const cloud::ServiceUnavailableError&) {
        fault = FileWorkFault::TRANSIENT;
    } catch (const net::TimedOutError&) {
        fault = FileWorkFault::TRANSIENT;
    } catch (const cloud::InvalidToken& e) {
        fault = FileWorkFault::LOGIN;
        // Cloned because the error is passed on after this handler has ended.
        login_error = std::shared_ptr<const cloud::Error>(e.clone());
        login_reason = "has expired";
    } catch (const cloud::AuthError& e) {
        fault = FileWorkFault::LOGIN;
        login_error = std::shared_ptr<const cloud::Error>(e.clone());
        login_reason = "is invalid";
    } catch (const cloud::BadRequest&) {
        fault = FileWorkFault::BAD_REQUEST;
    } catch (const cloud::ChecksumMismatchError&) {
        fault = FileWorkFault::CHECKSUM;
    } catch (const cloud::Error& e) {
        // An error that says it should not be retried goes to the prompt at its first failure,
        // whatever the counter holds.
        must_not_retry = !e.should_retry();
        server_error = dynamic_cast<const cloud::ServerError*>(&e) != nullptr;
    } catch (const std::exception&) {
    }

    switch (fault) {
        case FileWorkFault::TRANSIENT:
            if (!parent_not_found)
                log::info("Retrying {} due to {}.", repr(), file_work_error_repr(error));
            break;
        case FileWorkFault::LOGIN:
            // The new login is one prompt for the whole account; this waits until the account
            // carries new credentials, so no failing work hammers the token endpoint meanwhile.
            if (group().has_var(cloudwork::CLOUD)) {
                // Returns without the base class's recovery and without counting a retry, since
                // the wait for the login takes their place.
                auto service = cloud();
                co_await service->prompt_reauthenticate(login_reason, login_error);
                co_return;
            }
            break;
        case FileWorkFault::BAD_REQUEST:
            // Counting from zero with a limit of 3, failures one to three are retried and the
            // fourth prompts. Without a node work there is nowhere to show the prompt, so it keeps
            // retrying.
            if (bad_request_retries_ >= MAX_RETRIES) {
                if (auto node = get_node_work()) {
                    auto prompt = node->add_prompt(
                        make_prompt<BadRequestErrorPrompt>({.work = PromptWork(shared_from_this()),
                                                            .exception = PromptException{error},
                                                            .node_id = node_id()}));
                    const PromptOption answer = co_await wait_prompt(prompt);
                    if (answer.text == REPORT_TEXT) _report_error(error);
                    bad_request_retries_ = 0;
                }
            }
            log::info("Retrying {} due to clouderrs.BadRequest", repr());
            ++bad_request_retries_;
            break;
        case FileWorkFault::CHECKSUM:
            // Only counted here; _shall_ignore_checksum later turns the count into a decision.
            ++checksum_retries_;
            break;
        case FileWorkFault::OTHER:
            // Once the prompt is answered the work returns without a further back-off. If no
            // prompt could be shown, it falls through to the base recovery like the other kinds.
            if (general_retries_ >= MAX_RETRIES || must_not_retry) {
                _reset_removal_progress();
                const bool prompted = co_await prompt_unhandled(error, server_error);
                if (prompted) {
                    general_retries_ = 0;
                    co_return;
                }
            }
            break;
    }
    co_await Work::_recover_on_error(error);
    // Shared by all kinds that get this far, so transient and checksum failures also bring a later
    // general failure closer to its prompt.
    ++general_retries_;
}

// Returns false at once when there is no node work to carry the prompt, and true only after the
// user has answered.
async::Co<bool> FileWork::prompt_unhandled(std::exception_ptr error, bool server_error) {
    auto node = get_node_work();
    if (!node) co_return false;
    WorkErrorFields fields{.work = PromptWork(shared_from_this()),
                           .exception = PromptException{error},
                           .node_id = node_id()};
    std::shared_ptr<Prompt> prompt;
    if (server_error)
        prompt = make_prompt<UnhandledServerErrorPrompt>(std::move(fields));
    else
        prompt = make_prompt<UnhandledErrorPrompt>(std::move(fields));
    // The wait below is on the prompt that add_prompt returns, which replaces the one built here.
    prompt = node->add_prompt(prompt);
    const PromptOption answer = co_await wait_prompt(prompt);
    if (answer.text == REPORT_TEXT) _report_error(error);
    co_return true;
}

// ---- downloads ----

async::Co<bool> FileWork::_download(std::int64_t parent_node_id, std::string partial_path,
                                    CloudItem cl_item, bool ignore_checksum,
                                    bool check_parent_path) {
    // The transfer is a work of its own in the same group; a result that was never set counts as
    // false.
    auto work = group().make<DownloadBlob>({.parent_id = parent_node_id,
                                            .sub_fs_path = partial_path,
                                            .cl_item = cl_item,
                                            .ignore_checksum = ignore_checksum,
                                            .check_parent_path = check_parent_path});
    // A sub-task: interrupting or cancelling this work reaches the download.
    const async::TaskRef task = work->task();
    subs().add(task);
    // Held so that the error can be handled outside the catch block, where awaiting is allowed.
    std::exception_ptr error;
    try {
        co_await task;
    } catch (const std::exception&) {
        error = std::current_exception();
    }
    if (error) {
        // May throw Drop or Retry in place of the error. If it returns, the original is rethrown
        // and recovery sees its real type.
        co_await _handle_download_error(error, parent_node_id, cl_item);
        std::rethrow_exception(error);
    }
    co_return work->result().value_or(false);
}

// Throws when the download has no point any more or the user has decided; a normal return means
// that the caller should rethrow the original error.
async::Co<void> FileWork::_handle_download_error(std::exception_ptr error,
                                                 std::int64_t parent_node_id, CloudItem cl_item) {
    enum class Kind { OTHER, STALE, GONE, LOCAL_MISSING, INVALID_NAME };
    Kind kind = Kind::OTHER;
    try {
        std::rethrow_exception(error);
    } catch (const cloud::ChecksumMismatchError&) {
        kind = Kind::STALE;
    } catch (const cloud::RangeNotSatisfiable&) {
        kind = Kind::STALE;
    } catch (const cloud::NotFound&) {
        kind = Kind::GONE;
    } catch (const fs::InvalidFilenameError&) {
        kind = Kind::INVALID_NAME;
    } catch (const std::filesystem::filesystem_error& e) {
        // Other file-system errors, such as a full disk, keep the kind OTHER and reach the caller
        // unchanged.
        if (e.code() == std::errc::no_such_file_or_directory) kind = Kind::LOCAL_MISSING;
    } catch (const std::exception&) {
    }
    switch (kind) {
        case Kind::STALE: {
            // The metadata we downloaded by is out of date: refresh it and let the recovery
            // retry with what the cloud says now.
            auto service = cloud();
            auto current = co_await service->get_file(cl_item.cl_id);
            if (!current) throw Drop("File no longer exists");
            service->process_resource(*current);
            co_return;
        }
        case Kind::GONE:
            throw Drop("File no longer exists");
        case Kind::LOCAL_MISSING:
            throw Drop("Parent directory or file is missing");
        case Kind::INVALID_NAME:
            // The prompt helper ends by throwing, so the return below is reached only by works
            // that decline this prompt.
            if (_prompts_invalid_download_name()) {
                auto parent_path = supervisor()->get_live_path(parent_node_id);
                const std::string name = fs::impl().sanitize_name(cl_item.cl_name, parent_path);
                co_await _prompt_download_invalid_filename(parent_node_id, name);
            }
            co_return;
        case Kind::OTHER:
            co_return;
    }
}

// Grants one attempt without the checksum and starts counting again. With a limit of 3, three
// counted mismatches make the next call return true, and the call after it returns false.
bool FileWork::_shall_ignore_checksum() {
    if (checksum_retries_ < MAX_RETRIES) return false;
    checksum_retries_ = 0;
    return true;
}

// Turns an interrupt into an outcome and does not return: Drop if syncing is paused or the parent
// is being deleted, otherwise Retry.
void FileWork::_handle_download_interrupt(std::int64_t parent_node_id) {
    // The cast gives null when the group is not a Syncer, and the pause check is then skipped.
    if (auto* syncer = dynamic_cast<Syncer*>(&group()); syncer && syncer->is_paused())
        throw Drop("Syncing has been paused");
    if (group().has_var(SUPERVISOR)) {
        auto parent = supervisor()->find_changer_work(parent_node_id);
        if (parent && parent->has_running_op("CloudDelete"))
            throw Drop("Parent has been deleted/unsynced while file is being downloaded");
    }
    throw Retry("Interrupted but for some reason");
}

// ---- local permissions ----

async::Co<void> FileWork::_handle_local_permission_error(std::string action, std::string path) {
    // Below the limit, a failure waits ten seconds and throws. At the limit the user is asked, and
    // as that helper throws too, the wait is not reached. The reset comes first, so later failures
    // go through the timed attempts again before another prompt.
    if (general_retries_ >= MAX_RETRIES) {
        general_retries_ = 0;
        co_await _prompt_local_permission(action, path);
    }
    co_await async::sleep(10.0);
    throw LocalPermissionError(
        fmt::format("Unable to {} {} due to permission errors", action, ::orvane::repr(path)));
}

async::Co<void> FileWork::_prompt_local_permission(std::string action, std::string path) {
    auto node = get_node_work();
    if (!node)
        throw LocalPermissionError(
            fmt::format("Unable to {} {} due to permission errors", action, ::orvane::repr(path)));
    auto prompt = node->add_prompt(make_prompt<LocalPermissionErrorPrompt>(
        {.node_id = node_id().value_or(0), .action = action, .path = path}));
    // Any answer leads to a retry; the prompt only holds the work until the user has reacted.
    co_await wait_prompt(prompt);
    throw Retry(fmt::format("Unable to {} file/directory due to permission errors", action));
}

// ---- prompts of transfers ----

async::Co<void> FileWork::_prompt_upload_read_error(std::string name) {
    auto node = get_node_work();
    if (!node) throw Drop("Upload error while reading file " + name);
    auto prompt = node->add_prompt(
        make_prompt<FailedUploadPrompt>({.node_id = node_id().value_or(0), .fs_name = name}));
    const auto answer = co_await wait_option(prompt);
    // Only an explicit RETRY tries again; any other answer drops the upload, as does having no
    // node work to ask through.
    if (answer == FailedUploadPrompt::Option::RETRY)
        throw Retry("Upload error while reading file " + name +
                    ". Upload has been retried by the user.");
    throw Drop("Upload error while reading file " + name +
               ". Upload has been cancelled by the user.");
}

async::Co<void> FileWork::_prompt_cannot_download(std::int64_t parent_node_id, std::string name,
                                                  std::optional<std::string> reason) {
    // The prompt is about the child itself if the database knows it by that name, and otherwise
    // about the folder.
    std::int64_t about = parent_node_id;
    if (auto child = sync_db()->get_cl_node_by_name(parent_node_id, name)) about = child->node_id;
    if (auto node = get_node_work()) {
        auto prompt = node->add_prompt(make_prompt<CannotDownloadInfoPrompt>(
            {.node_id = about, .fs_name = name, .reason = reason}));
        co_await wait_prompt(prompt);
    }
    // Reached with or without a prompt: the answer only acknowledges the message.
    throw Drop("Cannot download file");
}

async::Co<void> FileWork::_prompt_download_invalid_filename(std::int64_t parent_node_id,
                                                            std::string name) {
    auto database = sync_db();
    const auto cloud_node = node_id();
    // The choice in force now comes back on a retry: a download-only or external item keeps
    // its configuration.
    std::optional<SyncFlag> before;
    if (cloud_node) {
        if (auto choice = database->get_node_choice(*cloud_node))
            before = choice->current_sync_flags();
        // Committed before the prompt is shown, so the item is already unsynced while the user
        // decides and stays so if the work is dropped.
        database->commit_choice(*cloud_node, SyncFlag::UNSYNCED);
    }
    auto node = get_node_work();
    if (!node) throw Drop("Invalid filename error: " + name);
    auto prompt = node->add_prompt(
        make_prompt<DownloadInvalidFilenamePrompt>({.node_id = parent_node_id, .name = name}));
    const auto answer = co_await wait_option(prompt);
    if (answer == DownloadInvalidFilenamePrompt::Option::UNSYNC)
        throw Drop("Invalid filename error: Syncing has been cancelled by user.");
    // Puts the earlier choice back before the retry is thrown; an item that had no stored choice
    // becomes SYNCED.
    if (cloud_node) database->commit_choice(*cloud_node, before.value_or(SyncFlag::SYNCED));
    throw Retry("Invalid filename error: Syncing has been retried by user.");
}

async::Co<void> FileWork::_handle_insufficient_space_error(
    std::string cl_id, std::string session_key, std::int64_t uploaded_size,
    std::optional<cloudwork::UploadSession> session) {
    _reset_transfer_progress();
    auto service = cloud();
    // The session is deleted in the cloud before its local record. If the first step throws, the
    // record remains and still names the session.
    if (session) {
        auto deleting = service->delete_upload_session(session->upload_uri);
        co_await std::move(deleting);
        live_db()->delete_cl_extras(cl_id, session_key);
    }
    auto handling = service->handle_insufficient_space_error(uploaded_size);
    co_await handling;
}

// ---- trees and reports ----

void FileWork::_check_tree() {
    // Returns quietly if the work has no origin or the root still exists. Otherwise the tree is
    // paused before Drop ends this work, so its other works do not take the missing root for
    // deletions.
    const auto origin = origin_of(*this);
    if (!origin || fs::impl().exists(*origin)) return;
    log::info("Origin is missing: {}", *origin);
    supervisor()->pause_tree(*origin);
    throw Drop("Origin has gone missing: " + *origin);
}

// Takes an exception_ptr because the callers here report only after the user's answer, long after
// the original handler has ended.
void FileWork::_report_error(std::exception_ptr error) {
    system()->report_error(class_name(), error, account()->email);
}

}  // namespace orvane::sync
