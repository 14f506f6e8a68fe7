/*
 * Builds browser addresses by joining the base addresses in GDAddresses with quoted parameters.
 * The document functions look their kind up in one fixed table, and link files reuse the account
 * chooser address when an account is known.
 */
#include "gd/gdurls.h"

#include <fmt/format.h>

#include <array>

#include "gd/gd_query.h"

namespace orvane::gd::gdurls {

namespace {

struct Kind {
    std::string_view key;
    std::string_view name;
    std::string_view path;
};

constexpr std::array<Kind, 5> KINDS = {{
    {"gdoc", "Google Docs", "document"},
    {"gsheet", "Google Sheets", "spreadsheets"},
    {"gslide", "Google Slides", "presentation"},
    {"gform", "Google Forms", "forms"},
    {"gdraw", "Google Drawings", "drawings"},
}};

const Kind* find_kind(std::string_view key) {
    // The pointer leads into the constant table, so it stays valid for the whole run; null means
    // an unknown key, which callers must check.
    for (const auto& k : KINDS)
        if (k.key == key) return &k;
    return nullptr;
}

}  // namespace

std::string drive_url(const GDAddresses& a) {
    return a.drive_web_url;
}

std::optional<std::string> document_kind_name(std::string_view kind) {
    if (const Kind* k = find_kind(kind)) return std::string(k->name);
    return std::nullopt;
}

std::string create_document_url(const GDAddresses& a, std::string_view kind,
                                const std::optional<std::string>& parent_id) {
    const Kind* k = find_kind(kind);
    if (!k) return drive_url(a);
    std::string url = a.docs_web_url + fmt::format("/{}/create", k->path);
    // The id "root" adds no folder parameter, just like an absent parent. Kind "gsheet" with
    // parent "abc" gives docs_web_url + "/spreadsheets/create?folder=abc".
    if (parent_id && *parent_id != "root") url += "?folder=" + url_quote(*parent_id);
    return url;
}

std::string account_chooser_url(const GDAddresses& a, std::string_view email,
                                std::string_view url) {
    // The target is itself a parameter value, so it is quoted whole to keep its own "?" and "&"
    // inside "continue".
    return a.accounts_web_url +
           fmt::format("/AccountChooser?Email={}&continue={}", url_quote(email), url_quote(url));
}

std::string shareable_url(const GDAddresses& a, std::string_view id) {
    return a.drive_web_url + "/open?id=" + url_quote(id);
}

std::string link_file_url(const GDAddresses& a, std::string_view stored_url,
                          const std::optional<std::string>& account_email) {
    // An empty email counts as no account, and the stored address is returned unchanged.
    if (account_email && !account_email->empty())
        return account_chooser_url(a, *account_email, stored_url);
    return std::string(stored_url);
}

}  // namespace orvane::gd::gdurls
