#pragma once
// The layer's own errors. Every other failure is the operating system's, thrown as
// std::filesystem::filesystem_error with errno's code (compare with std::errc::...), so callers
// can tell "not found" from "permission denied" from "cross-device".

#include <filesystem>
#include <string>
#include <system_error>

#include "utils/errors.h"

namespace orvane::fs {

class Error : public orvane::Error {
public:
    using orvane::Error::Error;
};

// A name the file system refuses (too long, or characters it cannot store).
class InvalidFilenameError : public Error {
public:
    InvalidFilenameError(const std::string& message, std::string path)
        : Error(message), path_(std::move(path)) {}
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// An operation this platform's access object does not offer.
class NotSupportedError : public Error {
public:
    using Error::Error;
};

// Throws the operating system's error for errno (or the given code).
[[noreturn]] void throw_os_error(const std::string& op, const std::string& path, int err);
[[noreturn]] void throw_os_error(const std::string& op, const std::string& path,
                                 const std::string& path2, int err);

}  // namespace orvane::fs
