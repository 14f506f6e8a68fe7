#pragma once
// File-manager bookmarks in the GTK bookmark files ("~/.gtk-bookmarks" and
// "~/.config/gtk-3.0/bookmarks"), one "file://<encoded path>[ label]" line each.

#include <filesystem>
#include <string>
#include <vector>

namespace orvane::headless {

// "file://" + the path's UTF-8 bytes with all but letters, digits, "_.-~" and "/" %-encoded.
std::string bookmark_uri(const std::string& path);

std::vector<std::filesystem::path> bookmark_files(const std::filesystem::path& home);

void add_bookmark(const std::filesystem::path& file, const std::string& path);
void retarget_bookmark(const std::filesystem::path& file, const std::string& old_path,
                       const std::string& new_path);
void remove_bookmark(const std::filesystem::path& file, const std::string& path);

}  // namespace orvane::headless
