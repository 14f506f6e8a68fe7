/*
 * Turns the fields of each concrete prompt into the sentence the user reads. The methods build a
 * new string from the constant f on every call and change nothing, so they can be called
 * repeatedly and in any order. A prompt that defines only get_message shows that text in both
 * editions, through the default in Prompt. Conflict prompts work the other way round: they supply
 * the question, and ConflictBody appends the desktop hint to it. The local helpers hold the path
 * splitting and wording that several texts share.
 */
#include "sync/engine/prompts.h"

namespace orvane::sync {

namespace {

// The last component of a local path ("/a/b/" gives "b").
std::string last_component(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // The root "/" keeps its slash in the loop above, so its cut is 0 and the name comes out
    // empty.
    const auto cut = path.rfind('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The folder that holds it ("/a/b" gives "/a", "/b" gives "/").
std::string parent_folder(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const auto cut = path.rfind('/');
    // A bare name such as "b" lies in the current folder.
    if (cut == std::string::npos) return ".";
    // With the cut at 0 the substring would be empty, so the root is returned explicitly; "/"
    // itself also gives "/".
    return cut == 0 ? std::string("/") : path.substr(0, cut);
}

// Brings its own leading space, so callers append it straight after the item name: "Docs" gives "
// to Docs", and no parent adds nothing.
std::string to_parent(const std::optional<std::string>& parent_name) {
    return parent_name ? " to " + *parent_name : std::string();
}

// Ends with the raw exception message and no full stop, so whatever a caller appends must start
// with its own separator. The class name was stored when the prompt was built, so it can still be
// read after the work is gone.
std::string unexpected_error_text(const WorkErrorFields& f) {
    return "An unexpected error occurred doing " + f.work.class_name() +
           ".\n The error message reads: " + f.exception.message();
}

}  // namespace

std::string InvalidAddToBaseInfoPrompt::get_message() const {
    return "You cannot add " + f.added_name + " to the root of the " + f.base_folder_name +
           " as this is not allowed by " + get_cloud_provider_name(f.cloud) +
           ". To remove this error, move " + f.added_name + " out of the root location.";
}

std::string MissingOriginInfoPrompt::get_message() const {
    return "The base folder located at " + f.origin_path +
           " is missing. Please locate the base folder to continue syncing.";
}

std::string TopFolderContentDeletionPrompt::get_message() const {
    return "The base folder located at " + f.origin_path +
           " is empty. Please restore the base folder contents then retry to continue syncing or "
           "confirm that you want to unsync all contents (they will remain in the cloud).";
}

// The text names OneDrive outright and the fields carry no cloud, so this prompt only fits uploads
// to OneDrive.
std::string InvalidCharactersReplacedPrompt::get_message() const {
    return f.fs_name + " was uploaded as " + f.cl_name +
           ". OneDrive does not support certain characters so it was renamed automatically.";
}

std::string BadRequestErrorPrompt::get_headless_message() const {
    std::string text = "An unexpected error occurred doing " + f.work.class_name() +
                       ": the server has received an invalid request";
    // The full stop is added last so that this clause can go before it: "... an invalid request
    // while syncing a.txt."
    if (const auto& name = f.work.work_name()) text += " while syncing " + *name;
    return text + ".";
}

std::string BadRequestErrorPrompt::get_message() const {
    return get_headless_message() +
           "\n You may report this error before retrying by clicking on REPORT.";
}

std::string UnhandledErrorPrompt::get_headless_message() const {
    return unexpected_error_text(f);
}

std::string UnhandledErrorPrompt::get_message() const {
    return unexpected_error_text(f) +
           "\n Please report this error by clicking REPORT on the dropdown menu.";
}

// Replaces only the desktop text. The headless text is still the one inherited from
// UnhandledErrorPrompt, which stops after the exception message without the advice to wait.
std::string UnhandledServerErrorPrompt::get_message() const {
    return "An unexpected server error occurred doing " + f.work.class_name() +
           ".\n The error message reads: " + f.exception.message() +
           ". \n Please retry after a few moments.";
}

std::string TrashDescendantUnhandledErrorPrompt::get_message() const {
    return "Unexpected error while trashing " + f.descendant_name + " under the folder " + f.name +
           ".\n The error message reads: " + f.exception.message();
}

std::string FailedUploadPrompt::get_message() const {
    return "A read error occurred while uploading '" + f.fs_name +
           "'. It's possible that the file is in use somewhere else, or it might be corrupted. "
           "Please close any programs that may be using it, then click RETRY.";
}

// The action is inserted as it stands, so it must read as a verb after "Cannot": "create folder"
// with "/a/b" gives "Cannot create folder b in /a."
std::string LocalPermissionErrorPrompt::get_message() const {
    return "Cannot " + f.action + " " + last_component(f.path) + " in " + parent_folder(f.path) +
           ". Please edit the file properties to allow Read and Write permissions.";
}

std::string CannotDownloadInfoPrompt::get_message() const {
    std::string text = "File " + f.fs_name + " has been restricted for download";
    // The full stops come from here, so the reason should be a sentence without its own.
    if (f.reason) return text + ". " + *f.reason + ".";
    return text + " by the owner. Please gain the necessary permissions and retry.";
}

// ModifyCloudPermissionErrorPrompt inherits this text and differs only in its options.
std::string CloudPermissionErrorPrompt::get_message() const {
    return "You don't have permission to " + f.action + " " + f.name + to_parent(f.parent_name) +
           ". Please gain the necessary permissions and retry.";
}

// Nothing follows the reason, so it must bring its own punctuation.
std::string FailedAddingGoogleFilePrompt::get_message() const {
    return "Failed syncing Google Doc file '" + f.name + "' to Google Drive. " + f.reason;
}

std::string DownloadInvalidFilenamePrompt::get_message() const {
    return "Failed to sync. The filename may be too long or contains invalid characters. You may "
           "rename the file in the cloud and retry syncing, or unsync the file. Filename: " +
           f.name;
}

std::string LeadingOrTrailingIllegalCharactersPrompt::get_message() const {
    const std::string kind = f.fs_type == fs::FileType::DIR ? "directory" : "file";
    // Only the exact value "spaces" gives "leading or trailing spaces"; every other value, such as
    // "periods", is described as trailing only.
    const std::string where = f.character == "spaces" ? "leading or trailing" : "trailing";
    return f.fs_name + " cannot be added to OneDrive due to the " + kind + " name having " + where +
           " " + f.character + ". Please rename the file and try again.";
}

std::string ModifyConflictPrompt::get_headless_message() const {
    return "There is a later " + f.cause + " edit of " + f.name + " that is causing a conflict.";
}

std::string LocalDeleteCloudModifyConflictPrompt::get_headless_message() const {
    return "There is a file conflict for " + f.name +
           " in which a local deletion happened at the same time as a cloud edit.";
}

std::string LocalModifyCloudDeleteConflictPrompt::get_headless_message() const {
    return "There is a file conflict for " + f.name +
           " in which a local edit happened at the same time as cloud delete.";
}

std::string LocalModifyUnsyncConflictPrompt::get_headless_message() const {
    return "There is a file conflict for " + f.name +
           " in which a local edit happened at the same time as unsync.";
}

std::string ResourceLockedErrorPrompt::get_message() const {
    return "You can't " + f.action + " " + f.name + to_parent(f.parent_name) +
           " because another user is editing it on the web. Please retry when the user has "
           "stopped editing.";
}

std::string TopMoveFailedPrompt::get_message() const {
    return "Cannot move base folder to " + f.new_path +
           " as some files are still in use. Please retry once the files are no longer in use.";
}

std::string CannotRemoveDirectoryInfoPrompt::get_message() const {
    return "To avoid data loss, the folder " + last_component(f.path) +
           " was not removed completely as there are ignored items or items that haven't "
           "finished uploading yet. Please remove these items to continue unsyncing.";
}

// The reason is the predicate of the sentence: "has expired" gives "Your authentication token has
// expired."
std::string ReauthenticationPrompt::get_message() const {
    return "Your authentication token " + f.reason + ". Please try logging in again.";
}

std::string InsufficientSpacePrompt::get_message() const {
    return "Unable to sync to " + get_cloud_provider_name(f.account.cloud) +
           " as storage quota has been exceeded. Please free up space before retrying.";
}

std::string SymlinkNotSupportedInfoPrompt::get_message() const {
    return f.path +
           " was not uploaded because syncing symlinks is not supported. Please use Local "
           "Selective Sync from the Cloud Browser and choose the target folder to be synced.";
}

}  // namespace orvane::sync
