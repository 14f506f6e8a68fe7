#pragma once
// The web addresses the program opens in a browser for Google Drive items. Every opened address
// goes through the account chooser, so the browser shows it as the account's user.

#include <optional>
#include <string>
#include <string_view>

#include "gd/gd_addresses.h"

namespace orvane::gd::gdurls {

// The Drive web address.
std::string drive_url(const GDAddresses& a);

// A new Google document of a kind ("gdoc", "gsheet", "gslide", "gform", "gdraw") in a folder;
// the Drive web address for any other kind.
std::string create_document_url(const GDAddresses& a, std::string_view kind,
                                const std::optional<std::string>& parent_id = std::nullopt);

// The display name of a document kind ("Google Docs"), absent for an unknown kind.
std::optional<std::string> document_kind_name(std::string_view kind);

// `url` opened as the account `email`.
std::string account_chooser_url(const GDAddresses& a, std::string_view email, std::string_view url);

// The address anyone with access opens an item by.
std::string shareable_url(const GDAddresses& a, std::string_view id);

// The address stored in a link file, through the account chooser when the file names an account.
std::string link_file_url(const GDAddresses& a, std::string_view stored_url,
                          const std::optional<std::string>& account_email);

}  // namespace orvane::gd::gdurls
