// HashComp and AwareChunkedReader: content checks and the change-aware local reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "fs/fs_impl.h"
#include "sync/engine/transfer_works.h"
#include "utils/log.h"

namespace orvane::sync {

// ---- HashComp ----

const HashComp::HashAlgos& HashComp::hash_algos() const {
    static const HashAlgos none;
    return none;
}

// Takes a checksum written as algorithm:digest and starts a hash to compare with it: "md5:AB12"
// looks up md5 and keeps ab12 as the reference. False, with no hash running, when the checksum is
// missing, has an empty half, holds a digest that is not hex, or names an algorithm that
// hash_algos() lacks.
bool HashComp::_new_hash(const std::optional<std::string>& checksum) {
    hash_.reset();
    reference_.clear();
    if (checksum) {
        const auto colon = checksum->find(':');
        if (colon != std::string::npos && colon > 0 && colon + 1 < checksum->size()) {
            const std::string_view algo(checksum->data(), colon);
            const std::string_view digest = std::string_view(*checksum).substr(colon + 1);
            const bool hex =
                digest.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
            const auto& algos = hash_algos();
            if (auto it = algos.find(algo); hex && it != algos.end()) {
                hash_ = it->second();
                reference_.reserve(digest.size());
                for (char c : digest)
                    reference_.push_back(
                        static_cast<char>((c >= 'A' && c <= 'F') ? c - 'A' + 'a' : c));
                return true;
            }
        }
    }
    log::warning("{} has no hash", _hash_owner());
    return false;
}

void HashComp::_update_hash(std::string_view bytes) {
    if (hash_) hash_->update(bytes);
}

// False also when no hash is running, as is _mismatched_hash(): proof of equal content comes from
// this method, not from the absence of a mismatch.
bool HashComp::_matched_hash() const {
    return hash_ && hash_->hex_digest() == reference_;
}

bool HashComp::_mismatched_hash() const {
    if (!hash_) return false;
    const std::string digest = hash_->hex_digest();
    if (digest == reference_) return false;
    log::warning("{} mismatched checksum: {} {}", _hash_owner(), ::orvane::repr(digest),
                 ::orvane::repr(reference_));
    return true;
}

// ---- AwareChunkedReader ----

struct AwareChunkedReader::State {
    std::string path;
    fs::FileInfo info;
    Callback callback;
    std::size_t chunk;
    // Shared by the cursors of one reader, so the start offset is reported once for the reader,
    // not once for each cursor.
    bool first_read = true;

    void stopped(std::string_view why) const {
        throw cloud::ReadStopped(
            fmt::format("{} changed while being read ({})", ::orvane::repr(path), why));
    }
    // The file as it is now must be the file as it was captured.
    void compare(const std::optional<fs::FileInfo>& now, std::string_view where) const {
        if (!now) stopped(fmt::format("gone, {}", where));
        if (*now != info) stopped(where);
    }
};

namespace {

class AwareCursor final : public cloud::ChunkCursor {
  public:
    AwareCursor(std::shared_ptr<AwareChunkedReader::State> state, std::uint64_t start,
                std::uint64_t end)
        : state_(std::move(state)), pos_(start), end_(end) {}

    std::optional<std::string> next() override {
        auto& s = *state_;
        if (s.first_read) {
            s.first_read = false;
            // The first call reports where reading starts, so that a resumed transfer's total is
            // right: from 8 of 10 bytes with chunks of 2, the callback gets 8, then 2.
            if (s.callback) s.callback(static_cast<std::int64_t>(pos_));
        }
        if (pos_ >= end_) {
            if (!closed_) {
                closed_ = true;
                // Once more after the last chunk: a write that landed during the read shows now.
                s.compare(fs::impl().get_file_info(s.path), "after the last chunk");
            }
            return std::nullopt;
        }
        s.compare(fs::impl().get_file_info(s.path), "before a chunk");
        fs::UniqueFd fd;
        try {
            // Opened afresh for each chunk, so no descriptor stays open between calls.
            fd = fs::impl().open_reg(s.path, fs::OpenMode::READ);
        } catch (const std::filesystem::filesystem_error& e) {
            if (e.code() == std::errc::no_such_file_or_directory) s.stopped("gone");
            // A link put in the file's place.
            if (e.code().value() == ELOOP) s.stopped("replaced by a link");
            throw;
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0)
            throw std::filesystem::filesystem_error(
                "Could not read the file's information", s.path,
                std::error_code(errno, std::generic_category()));
        // The path was checked before opening; this checks the descriptor, in case the path was
        // given to another file between the two.
        s.compare(fs::file_info_from_stat(st), "the opened file differs");
        // The last chunk may be short: with chunks of 4 and an end of 10, position 8 gives 2.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(s.chunk, end_ - pos_));
        std::string chunk(want, '\0');
        std::size_t got = 0;
        // pread may return fewer bytes than asked for, so the loop goes on from got until the
        // chunk is full.
        while (got < want) {
            const ssize_t n =
                ::pread(fd.get(), chunk.data() + got, want - got, static_cast<off_t>(pos_ + got));
            if (n < 0) {
                if (errno == EINTR) continue;
                // Raised as ReadError, which the upload works answer with a read-error prompt
                // instead of treating it as a general file error.
                if (errno == EINVAL)
                    throw cloud::ReadError(fmt::format(
                        "Could not read {}: {}", ::orvane::repr(s.path), std::strerror(EINVAL)));
                throw std::filesystem::filesystem_error(
                    "Could not read the file", s.path,
                    std::error_code(errno, std::generic_category()));
            }
            // Shorter than captured: it was truncated under us.
            if (n == 0) s.stopped("shorter than before");
            got += static_cast<std::size_t>(n);
        }
        pos_ += want;
        // Runs after the position has moved; if the callback throws, as on_chunk does to cancel an
        // upload, the chunk is not handed out.
        if (s.callback) s.callback(static_cast<std::int64_t>(want));
        return chunk;
    }

  private:
    std::shared_ptr<AwareChunkedReader::State> state_;
    std::uint64_t pos_;
    std::uint64_t end_;
    bool closed_ = false;
};

}  // namespace

AwareChunkedReader::AwareChunkedReader(std::string path, fs::FileInfo info, Callback callback,
                                       std::size_t chunk)
    : state_(std::make_shared<State>(
          State{std::move(path), std::move(info), std::move(callback), chunk})) {}

std::uint64_t AwareChunkedReader::size() const {
    return static_cast<std::uint64_t>(state_->info.size);
}

const std::string& AwareChunkedReader::path() const {
    return state_->path;
}

const fs::FileInfo& AwareChunkedReader::info() const {
    return state_->info;
}

std::unique_ptr<cloud::ChunkCursor> AwareChunkedReader::read_chunks(
    std::uint64_t start, std::optional<std::uint64_t> max_bytes) {
    std::uint64_t end = size();
    // The range is cut to the captured size: of 10 bytes, start 8 with at most 4 gives 8 to 10. A
    // start of 12 gives an empty range, whose cursor still compares the file once.
    if (max_bytes && start + *max_bytes < end) end = start + *max_bytes;
    return std::make_unique<AwareCursor>(state_, std::min(start, end), end);
}

}  // namespace orvane::sync
