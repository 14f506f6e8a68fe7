#pragma once
// The prompt catalogue: every question the engine asks, with its exact texts and options. What an
// answer does is up to the work that raised the prompt; the comments say what each option means.

#include <cstdint>
#include <optional>
#include <string>

#include "fs/file_info.h"
#include "sync/engine/prompt.h"

namespace orvane::sync {

// ---- items under a base root, information ----

struct InvalidAddToBaseFields {
    std::int64_t node_id;
    std::string base_folder_name;
    std::string added_name;
    std::string cloud;
    bool operator==(const InvalidAddToBaseFields&) const = default;
    ORVANE_RECORD_IN(InvalidAddToBaseFields, node_id, base_folder_name, added_name, cloud)
};

// A local item added directly under the shared or team base root. Raised, not awaited.
class InvalidAddToBaseInfoPrompt final
    : public PromptBody<InvalidAddToBaseFields, NodePrompt, InfoPrompt> {
  public:
    using PromptBody::PromptBody;
    ORVANE_PROMPT_OPTIONS((DISMISS, "Dismiss"))
    std::string get_message() const override;
};

struct OriginPathFields {
    std::int64_t node_id;
    std::string origin_path;
    bool operator==(const OriginPathFields&) const = default;
    ORVANE_RECORD_IN(OriginPathFields, node_id, origin_path)
};

// A base folder is gone. LOCATE: choose a new folder; UNSYNC: unsync the root; RETRY: watch the
// path again; DISMISS: nothing.
class MissingOriginInfoPrompt final : public PromptBody<OriginPathFields, NodePrompt, InfoPrompt> {
  public:
    using PromptBody::PromptBody;
    ORVANE_PROMPT_OPTIONS((LOCATE, "Locate"), (UNSYNC, "Unsync files"), (RETRY, "Retry"),
                          (DISMISS, "Dismiss"))
    std::string get_message() const override;
};

// A base folder is empty: rather than delete everything in the cloud, ask. DISMISS ends the
// mount without scanning, so nothing is deleted anywhere.
class TopFolderContentDeletionPrompt final
    : public PromptBody<OriginPathFields, NodePrompt, InfoPrompt> {
  public:
    using PromptBody::PromptBody;
    ORVANE_PROMPT_OPTIONS((LOCATE, "Locate"), (UNSYNC, "Unsync folder"), (RETRY, "Retry"),
                          (DISMISS, "Dismiss"))
    std::string get_message() const override;
};

struct InvalidCharactersReplacedFields {
    std::int64_t node_id;
    std::string fs_name;
    std::string cl_name;
    bool operator==(const InvalidCharactersReplacedFields&) const = default;
    ORVANE_RECORD_IN(InvalidCharactersReplacedFields, node_id, fs_name, cl_name)
};

// An upload went up under a changed name. Raised, not awaited. The help article's address is a
// setting the raiser passes in; it is not a field (two such prompts for one name are one).
class InvalidCharactersReplacedPrompt final
    : public PromptBody<InvalidCharactersReplacedFields, NodePrompt, InfoPrompt> {
  public:
    InvalidCharactersReplacedPrompt(Fields fields, std::optional<std::string> help_article_url)
        : PromptBody(std::move(fields)), help_article_url_(std::move(help_article_url)) {}
    ORVANE_PROMPT_OPTIONS((DISMISS, "Dismiss"))
    std::string get_message() const override;
    std::optional<std::string> help_article_url() const override { return help_article_url_; }

  private:
    std::optional<std::string> help_article_url_;
};

// ---- unexpected errors of a work ----

struct WorkErrorFields {
    PromptWork work;
    PromptException exception;
    std::optional<std::int64_t> node_id;
    bool operator==(const WorkErrorFields&) const = default;
    ORVANE_RECORD_IN(WorkErrorFields, work, exception, node_id)
};

// The fourth bad request in a row. REPORT: open the error report, then retry.
class BadRequestErrorPrompt final : public PromptBody<WorkErrorFields, ErrorPrompt> {
  public:
    using PromptBody::PromptBody;
    ORVANE_PROMPT_OPTIONS((RETRY, "Retry"), (REPORT, "Report"))
    std::string get_message() const override;
    std::string get_headless_message() const override;
};

// Repeated or unretriable failures. REPORT: open the error report, then retry.
class UnhandledErrorPrompt : public PromptBody<WorkErrorFields, ErrorPrompt> {
  public:
    using PromptBody::PromptBody;
    ORVANE_PROMPT_OPTIONS((RETRY, "Retry"), (REPORT, "Report"))
    std::string get_message() const override;
    std::string get_headless_message() const override;
};

// The same for a server error: the desktop text asks to wait rather than report.
class UnhandledServerErrorPrompt final : public UnhandledErrorPrompt {
  public:
    using UnhandledErrorPrompt::UnhandledErrorPrompt;
    std::string get_message() const override;
};

struct TrashDescendantErrorFields {
    PromptWork work;
    PromptException exception;
    std::optional<std::int64_t> node_id;
    std::string name;
    std::string descendant_name;
    bool operator==(const TrashDescendantErrorFields&) const = default;
    ORVANE_RECORD_IN(TrashDescendantErrorFields, work, exception, node_id, name, descendant_name)
};

// Trashing an item inside a removed folder failed. Options as UnhandledErrorPrompt.
class TrashDescendantUnhandledErrorPrompt final
    : public PromptBody<TrashDescendantErrorFields, ErrorPrompt> {
  public:
    using PromptBody::PromptBody;
    ORVANE_PROMPT_OPTIONS((RETRY, "Retry"), (REPORT, "Report"))
    std::string get_message() const override;
};

// ---- item errors ----

struct FsNameFields {
    std::int64_t node_id;
    std::string fs_name;
    bool operator==(const FsNameFields&) const = default;
    ORVANE_RECORD_IN(FsNameFields, node_id, fs_name)
};

// A read error during an upload. RETRY: upload again; DISMISS: give the upload up.
class FailedUploadPrompt final : public PromptBody<FsNameFields, NodePrompt, ErrorPrompt> {
  public:
    using PromptBody::PromptBody;
    ORVANE_PROMPT_OPTIONS((RETRY, "Retry"), (DISMISS, "Dismiss"))
    std::string get_message() const override;
};

struct LocalPermissionFields {
    std::int64_t node_id;
    std::string action;  // "download", "upload", "scan", "delete", "create folder"
    std::string path;
    bool operator==(const LocalPermissionFields&) const = default;
    ORVANE_RECORD_IN(LocalPermissionFields, node_id, action, path)
};

// The disk refused us. RETRY: the work runs again.
class LocalPermissionErrorPrompt final
    : public PromptBody<LocalPermissionFields, NodePrompt, ErrorPrompt> {
  public:
    using PromptBody::PromptBody;
    ORVANE_PROMPT_OPTIONS((RETRY, "Retry"))
    std::string get_message() const override;
};

struct CannotDownloadFields {
    std::int64_t node_id;
    std::string fs_name;
    std::optional<std::string> reason;
    bool operator==(const CannotDownloadFields&) const = default;
    ORVANE_RECORD_IN(CannotDownloadFields, node_id, fs_name, reason)
};

// The cloud restricts the download. The download is dropped whatever the answer.
class CannotDownloadInfoPrompt final
    : public PromptBody<CannotDownloadFields, NodePrompt, InfoPrompt> {
  public:
    using PromptBody::PromptBody;
    ORVANE_PROMPT_OPTIONS((DISMISS, "Dismiss"))
    std::string get_message() const override;
};

struct CloudActionFields {
    std::int64_t node_id;
    std::string action;  // "upload", "move", "rename", "remove", "modify"
    std::string name;
    std::optional<std::string> parent_name;
    bool operator==(const CloudActionFields&) const = default;
    ORVANE_RECORD_IN(CloudActionFields, node_id, action, name, parent_name)
};

// The cloud refused a change for want of permission. RETRY: the work runs again.
class CloudPermissionErrorPrompt : public PromptBody<CloudActionFields, NodePrompt, ErrorPrompt> {
  public:
    using PromptBody::PromptBody;
    ORVANE_PROMPT_OPTIONS((RETRY, "Retry"))
    std::string get_message() const override;
};

// The same for an edit (action "modify"). RETRY: upload again; REVERT: take the cloud version.
class ModifyCloudPermissionErrorPrompt final : public CloudPermissionErrorPrompt {
  public:
    using CloudPermissionErrorPrompt::CloudPermissionErrorPrompt;
    ORVANE_PROMPT_OPTIONS((RETRY, "Retry"), (REVERT, "Revert"))
};

struct NameReasonFields {
    std::int64_t node_id;
    std::string name;
    std::string reason;
    bool operator==(const NameReasonFields&) const = default;
    ORVANE_RECORD_IN(NameReasonFields, node_id, name, reason)
};

// A local Google Doc could not be added. CANCEL: delete the local file.
class FailedAddingGoogleFilePrompt final
    : public PromptBody<NameReasonFields, NodePrompt, ErrorPrompt> {
  public:
    using PromptBody::PromptBody;
    ORVANE_PROMPT_OPTIONS((RETRY, "Retry"), (CANCEL, "Cancel and delete local file"))
    std::string get_message() const override;
};

struct NameFields {
    std::int64_t node_id;
    std::string name;
    bool operator==(const NameFields&) const = default;
    ORVANE_RECORD_IN(NameFields, node_id, name)
};

// A cloud name the disk does not take. RETRY: mark it for syncing again and retry; UNSYNC: leave
// it unsynced.
class DownloadInvalidFilenamePrompt final : public PromptBody<NameFields, NodePrompt, ErrorPrompt> {
  public:
    using PromptBody::PromptBody;
    ORVANE_PROMPT_OPTIONS((RETRY, "Retry"), (UNSYNC, "Unsync"))
    std::string get_message() const override;
};

struct IllegalCharactersFields {
    std::int64_t node_id;
    std::string fs_name;
    fs::FileType fs_type;
    std::string character;  // "spaces" or "periods"
    bool operator==(const IllegalCharactersFields&) const = default;
    ORVANE_RECORD_IN(IllegalCharactersFields, node_id, fs_name, fs_type, character)
};

// A local name OneDrive refuses.
class LeadingOrTrailingIllegalCharactersPrompt final
    : public PromptBody<IllegalCharactersFields, NodePrompt, InfoPrompt> {
  public:
    using PromptBody::PromptBody;
    ORVANE_PROMPT_OPTIONS((DISMISS, "Dismiss"))
    std::string get_message() const override;
};

// ---- conflicts: the option names are the conflict preference's ----

struct ModifyConflictFields {
    std::int64_t node_id;
    std::string name;
    std::string cause;  // "cloud" or "local": the later edit
    bool operator==(const ModifyConflictFields&) const = default;
    ORVANE_RECORD_IN(ModifyConflictFields, node_id, name, cause)
};

class ModifyConflictPrompt final : public ConflictBody<ModifyConflictFields> {
  public:
    using ConflictBody::ConflictBody;
    static constexpr auto CASE = api::syncprefsapi::ConflictCase::LOCAL_EDIT_CLOUD_EDIT;
    ORVANE_PROMPT_OPTIONS((KEEP_LOCAL, "Keep local changes and upload"),
                          (KEEP_CLOUD, "Keep cloud changes and download"))
    api::syncprefsapi::ConflictCase conflict_case() const override { return CASE; }
    std::string get_headless_message() const override;
};

class LocalDeleteCloudModifyConflictPrompt final : public ConflictBody<NameFields> {
  public:
    using ConflictBody::ConflictBody;
    static constexpr auto CASE = api::syncprefsapi::ConflictCase::LOCAL_DELETE_CLOUD_EDIT;
    ORVANE_PROMPT_OPTIONS((KEEP_LOCAL, "Remove both local and cloud copy of the file"),
                          (KEEP_CLOUD, "Keep cloud changes and download the file locally"))
    api::syncprefsapi::ConflictCase conflict_case() const override { return CASE; }
    std::string get_headless_message() const override;
};

class LocalModifyCloudDeleteConflictPrompt final : public ConflictBody<NameFields> {
  public:
    using ConflictBody::ConflictBody;
    static constexpr auto CASE = api::syncprefsapi::ConflictCase::LOCAL_EDIT_CLOUD_DELETE;
    ORVANE_PROMPT_OPTIONS((KEEP_LOCAL, "Keep local changes and upload the file to the cloud"),
                          (KEEP_CLOUD, "Remove both local and cloud copy of the file"))
    api::syncprefsapi::ConflictCase conflict_case() const override { return CASE; }
    std::string get_headless_message() const override;
};

class LocalModifyUnsyncConflictPrompt final : public ConflictBody<NameFields> {
  public:
    using ConflictBody::ConflictBody;
    static constexpr auto CASE = api::syncprefsapi::ConflictCase::LOCAL_EDIT_UNSYNC;
    ORVANE_PROMPT_OPTIONS((KEEP_LOCAL, "Keep local changes and upload the file to the cloud"),
                          (KEEP_UNSYNC,
                           "Remove local copy of the file and keep the cloud copy as is"))
    api::syncprefsapi::ConflictCase conflict_case() const override { return CASE; }
    std::string get_headless_message() const override;
};

// ---- cloud locks and moves ----

// Another user is editing the item on the web. RETRY: the work runs again.
class ResourceLockedErrorPrompt : public PromptBody<CloudActionFields, NodePrompt, ErrorPrompt> {
  public:
    using PromptBody::PromptBody;
    ORVANE_PROMPT_OPTIONS((RETRY, "Retry"))
    std::string get_message() const override;
};

// The same for an edit. REVERT: take the cloud version.
class ModifyResourceLockedErrorPrompt final : public ResourceLockedErrorPrompt {
  public:
    using ResourceLockedErrorPrompt::ResourceLockedErrorPrompt;
    ORVANE_PROMPT_OPTIONS((RETRY, "Retry"), (REVERT, "Revert"))
};

struct NewPathFields {
    std::string new_path;
    bool operator==(const NewPathFields&) const = default;
    ORVANE_RECORD_IN(NewPathFields, new_path)
};

// Moving a base folder failed. RETRY: move again.
class TopMoveFailedPrompt final : public PromptBody<NewPathFields, ErrorPrompt> {
  public:
    using PromptBody::PromptBody;
    ORVANE_PROMPT_OPTIONS((RETRY, "Retry"))
    std::string get_message() const override;
};

struct NodePathFields {
    std::int64_t node_id;
    std::string path;
    bool operator==(const NodePathFields&) const = default;
    ORVANE_RECORD_IN(NodePathFields, node_id, path)
};

// An unsynced folder kept ignored or not yet uploaded items. DISMISS keeps them; MOVE_TO_TRASH
// trashes them.
class CannotRemoveDirectoryInfoPrompt final
    : public PromptBody<NodePathFields, InfoPrompt, NodePrompt> {
  public:
    using PromptBody::PromptBody;
    ORVANE_PROMPT_OPTIONS((DISMISS, "Dismiss"), (MOVE_TO_TRASH, "Move to trash bin"))
    std::string get_message() const override;
};

// ---- the account ----

struct ReauthenticationFields {
    cloud::Account account;
    std::string reason;  // "has expired" or "is invalid"
    bool operator==(const ReauthenticationFields&) const = default;
    ORVANE_RECORD_IN(ReauthenticationFields, account, reason)
};

// The token no longer works. REAUTHENTICATE: start a new login.
class ReauthenticationPrompt final : public PromptBody<ReauthenticationFields, AccountPrompt> {
  public:
    using PromptBody::PromptBody;
    ORVANE_PROMPT_OPTIONS((REAUTHENTICATE, "Login"))
    std::string get_message() const override;
};

struct AccountFields {
    cloud::Account account;
    bool operator==(const AccountFields&) const = default;
    ORVANE_RECORD_IN(AccountFields, account)
};

// The storage quota is used up. RETRY: resume the waiting uploads.
class InsufficientSpacePrompt final : public PromptBody<AccountFields, AccountPrompt, ErrorPrompt> {
  public:
    using PromptBody::PromptBody;
    ORVANE_PROMPT_OPTIONS((RETRY, "Retry"))
    std::string get_message() const override;
};

// ---- plain ----

struct PathFields {
    std::string path;
    bool operator==(const PathFields&) const = default;
    ORVANE_RECORD_IN(PathFields, path)
};

// A symlink was skipped. DISMISS_AND_DONT_SHOW_AGAIN turns the symlink-prompt setting off.
class SymlinkNotSupportedInfoPrompt final : public PromptBody<PathFields> {
  public:
    using PromptBody::PromptBody;
    ORVANE_PROMPT_OPTIONS((DISMISS, "Dismiss"),
                          (DISMISS_AND_DONT_SHOW_AGAIN,
                           "Dismiss and don't show these prompts in the future"))
    std::string get_message() const override;
};

}  // namespace orvane::sync
