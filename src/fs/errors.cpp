/*
 * Throws filesystem_error for a failed operation on one or two paths, reading err as a POSIX errno
 * value through the generic category.
 */
#include "fs/errors.h"

namespace orvane::fs {

void throw_os_error(const std::string& op, const std::string& path, int err) {
    throw std::filesystem::filesystem_error(op, path, std::error_code(err, std::generic_category()));
}

void throw_os_error(const std::string& op, const std::string& path, const std::string& path2,
                    int err) {
    throw std::filesystem::filesystem_error(op, path, path2,
                                            std::error_code(err, std::generic_category()));
}

}  // namespace orvane::fs
