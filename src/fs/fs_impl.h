#pragma once
// The file-system access object: every local file operation of the engine, the backup feature and
// the cloud syncers goes through `impl()`. `DefaultFSImpl` works on any POSIX system; the Linux
// refinement (headless/fs) adds naming per file-system type, the trash, volumes and the watcher,
// and is installed with `set_impl` before any other thread starts.
//
// Paths are UTF-8 byte strings. Failures of the operating system are thrown as
// std::filesystem::filesystem_error with errno's code; the layer's own failures are fs::Error.

#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/types.h>

#include "fs/errors.h"
#include "fs/file_info.h"
#include "fs/unique_fd.h"

namespace orvane::fs {

class FSWatcher;
class FSWatcherListener;

struct DirEntry {
    std::string name;
    std::optional<FileInfo> info;  // absent when the child vanished or could not be stat'ed
};

enum class OpenMode {
    READ,       // existing file, read only
    WRITE,      // create or truncate, write only
    APPEND,     // create if missing, append
    READ_WRITE  // existing file, read and write
};

class DefaultFSImpl {
public:
    // A set of bytes replaced by "_" in names (every listed character is ASCII).
    using CharSet = std::bitset<256>;
    static CharSet char_set(std::string_view chars);

    DefaultFSImpl();
    virtual ~DefaultFSImpl();
    DefaultFSImpl(const DefaultFSImpl&) = delete;
    DefaultFSImpl& operator=(const DefaultFSImpl&) = delete;

    // ---- names ----
    virtual bool is_excluded(std::string_view name) const;
    // Strips trailing spaces and replaces the characters the containing file system refuses (NUL
    // and "/" always) by "_". Never returns "", "." or "..".
    std::string sanitize_name(std::string_view name,
                              const std::optional<std::string>& parent = std::nullopt) const;
    bool is_default_temporary_name(FileType type, std::string_view name) const;
    virtual bool is_default_temporary_dir_name(std::string_view name) const;
    virtual bool is_default_temporary_reg_name(std::string_view name) const;

    // ---- reading ----
    std::optional<FileInfo> get_file_info(const std::string& path) const;
    // Every entry in the order the directory yields it. Names that are not valid UTF-8 are skipped
    // (and logged): no cloud can hold them. Listing errors of the folder itself are thrown.
    std::vector<DirEntry> list_dir(const std::string& path) const;
    bool is_empty_dir(const std::string& path, bool ignore_excluded_children = false) const;
    virtual bool exists(const std::string& path) const;
    bool is_link(const std::string& path) const;
    std::string get_real_path(const std::string& path) const;
    std::string get_link_target(const std::string& link_path) const;
    int64_t get_size(const std::string& path) const;
    int64_t get_space_occupied(const std::string& path) const;
    int64_t get_free_space(const std::string& path) const;
    virtual std::string get_temp_path() const;

    // ---- writing ----
    // True when the folder was made, false when something already exists at the path.
    bool create_dir(const std::string& path, bool recursive = false, mode_t mode = 0777);
    void delete_dir(const std::string& path);
    void delete_reg(const std::string& path);
    // Never replaces an existing item: fails with EEXIST when the new path is taken.
    void move(const std::string& old_path, const std::string& new_path);
    // Moves a file into place, replacing an existing file at the target (logged) and copying
    // across devices.
    void move_reg(const std::string& old_path, const std::string& new_path);
    void replace_file(const std::string& source, const std::string& target);
    // A copy of a file's bytes, mode and times at a new path (flushed to disk); never replaces
    // an existing item, and leaves nothing behind when it fails.
    void copy_reg(const std::string& source, const std::string& target);
    void set_mtime(const std::string& path, double mtime);
    void set_atime(const std::string& path, double atime);
    // Never follows a link at the path. ENAMETOOLONG and EINVAL become InvalidFilenameError.
    UniqueFd open_reg(const std::string& path, OpenMode mode, mode_t create_mode = 0666);
    void create_link(const std::string& link_path, const std::string& target);
    void set_link_target(const std::string& link_path, const std::string& target);
    void delete_link(const std::string& link_path);
    bool is_linking_allowed(const std::string& link_parent, const std::string& target) const;
    void make_removable(const std::string& path);
    void add_modes(const std::string& path, mode_t bits);
    void change_modes(const std::string& path, mode_t bits);
    virtual void move_to_trash(const std::string& path);
    virtual void hide(const std::string&) {}
    virtual void unhide(const std::string&) {}
    virtual void set_app_data_attributes(const std::string&) {}

    // ---- platform ----
    virtual std::shared_ptr<FSWatcher> create_fs_watcher(std::shared_ptr<FSWatcherListener> listener);
    virtual std::shared_ptr<FSWatcher> get_fs_watcher() const;
    virtual bool requires_polling(const std::string& path) const;
    virtual bool is_remote(const std::string& path) const;
    virtual std::optional<std::string> get_fs_type(const std::string& path) const;
    virtual std::vector<VolumeInfo> get_volume_infos() const;
    virtual std::string get_filesystem_type(const std::string& path) const;
    virtual bool is_in_fat32_fs(const std::string& path) const;

protected:
    explicit DefaultFSImpl(CharSet invalid_name_chars);
    // The characters to replace in a name that goes under `parent` (absent: no folder known).
    virtual const CharSet& invalid_chars_for(const std::optional<std::string>& parent) const;
    const CharSet& invalid_name_chars() const { return invalid_name_chars_; }

private:
    CharSet invalid_name_chars_;
};

// The current access object: a DefaultFSImpl until set_impl installs another.
DefaultFSImpl& impl();
// Installs a new access object, points TMPDIR at its temporary folder and returns the previous one.
// Call it before other threads use the layer: a reference from impl() must not outlive its object.
std::shared_ptr<DefaultFSImpl> set_impl(std::shared_ptr<DefaultFSImpl> next);

// rmtree's error handler: (operation, path, error).
using RmtreeErrorHandler =
    std::function<void(std::string_view op, const std::string& path, const std::error_code& error)>;

// Deletes a tree without ever descending through a link (a link is removed, not its target), and
// refuses "/". The top path must exist, also when errors are ignored. A failing step calls
// `on_error`; with neither `ignore_errors` nor a handler it is thrown.
void rmtree(const std::string& path, bool ignore_errors = false,
            const RmtreeErrorHandler& on_error = nullptr);

// A free name under `parent` for `name`: sanitised for the parent's file system, truncated, then
// "name (2).ext", "name (3).ext"... A name held by the item `node_id` counts as free. Throws
// std::runtime_error after 1023 taken candidates.
std::string new_name(const std::string& parent, std::string_view name,
                     const std::optional<std::string>& node_id = std::nullopt);

}  // namespace orvane::fs
