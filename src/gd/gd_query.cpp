/*
 * Builds the texts a Drive request is made of and splits multipart bodies into their parts. Search
 * words are escaped for Drive's query language only, so the text from build_search_query still has
 * to pass through encode_query or url_quote before it goes into an address. Its date limits come
 * from modified_window, which works from the caller's `now` instead of reading the clock. The
 * multipart writer and reader agree on where a part ends: the line break before a delimiter is not
 * part of the content. The functions share no state.
 */
#include "gd/gd_query.h"

#include <fmt/format.h>

#include <cctype>
#include <ctime>

#include "fs/naming.h"
#include "gd/gd_records.h"
#include "sync/cloud/cloud_time.h"
#include "sync/cloud/crypto.h"

namespace orvane::gd {

namespace sa = api::searchapi;

std::string url_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3);
    // The unsigned type keeps isalnum defined for bytes above 127 and makes them format as two hex
    // digits. Text is encoded byte by byte, so a UTF-8 'é' becomes %C3%A9 and a slash %2F.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string encode_query(const QueryArgs& args) {
    std::string out;
    for (const auto& [name, value] : args) {
        if (!value) continue;
        // Testing the output instead of the position keeps a '&' from leading when the first
        // arguments are absent. An empty value, unlike an absent one, is still written as "name=".
        if (!out.empty()) out += '&';
        out += url_quote(name);
        out += '=';
        out += url_quote(*value);
    }
    return out;
}

std::string escape_query_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so a backslash added before a quote is not doubled in turn: it's
    // becomes it\'s.
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\'')
            out += "\\'";
        else
            out += c;
    }
    return out;
}

namespace {

// Only the space separates words, and the empty pieces between repeated spaces are skipped: " a
// b" gives "a" and "b". `start` may equal the size after a trailing space, which substr still
// accepts.
std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    size_t start = 0;
    while (start <= text.size()) {
        size_t space = text.find(' ', start);
        std::string_view w = text.substr(
            start, space == std::string_view::npos ? std::string_view::npos : space - start);
        if (!w.empty()) words.emplace_back(w);
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    return words;
}

// Local midnight of a calendar day (the fields of tm after normalising).
double local_time(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    std::tm t{};
    t.tm_year = year - 1900;
    // Months count from 0 here, as in tm, so January is 0.
    t.tm_mon = month;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // Lets mktime find out whether daylight saving holds on that date; the offset of today may be
    // wrong for 1 January.
    t.tm_isdst = -1;
    return static_cast<double>(std::mktime(&t));
}

}  // namespace

std::pair<std::optional<double>, std::optional<double>> modified_window(const SearchParams& params,
                                                                        double now) {
    if (!params.last_modified) return {};
    std::time_t secs = static_cast<std::time_t>(now);
    std::tm local{};
    localtime_r(&secs, &local);
    const int year = local.tm_year + 1900;
    switch (*params.last_modified) {
        case sa::LastModified::TODAY:
            return {local_time(year, local.tm_mon, local.tm_mday), std::nullopt};
        case sa::LastModified::LAST_WEEK:
            // A rolling window of exactly 7 times 86400 seconds back from `now`, not from
            // midnight; the month below is likewise 30 such days.
            return {now - 7 * 86400.0, std::nullopt};
        case sa::LastModified::LAST_MONTH:
            return {now - 30 * 86400.0, std::nullopt};
        case sa::LastModified::THIS_YEAR:
            return {local_time(year, 0, 1), std::nullopt};
        case sa::LastModified::LAST_YEAR:
            // Ends a microsecond before this year begins. With `now` in 2024 the window runs from
            // local midnight on 1 January 2023 to just before 1 January 2024.
            return {local_time(year - 1, 0, 1), local_time(year, 0, 1) - 0.000001};
        case sa::LastModified::CUSTOM:
            return {params.modified_after, params.modified_before};
    }
    return {};
}

SearchQuery build_search_query(const SearchParams& params, double now) {
    SearchQuery out;
    auto words = words_of(params.text);
    // Without words the query stays empty even when filters are set.
    if (words.empty()) return out;

    std::string title = fmt::format("(name contains '{}'", escape_query_text(words[0]));
    for (size_t i = 1; i < words.size(); ++i)
        title += fmt::format(" and name contains '{}'", escape_query_text(words[i]));
    title += ")";
    std::string q;
    if (params.title_only) {
        q = title;
    } else {
        // All words must occur in the name, or all in the full text. The outer parentheses keep
        // the "or" apart from the filters joined with "and" below; without them a name match would
        // bypass those filters.
        q = "(" + title + fmt::format(" or (fullText contains '{}'", escape_query_text(words[0]));
        for (size_t i = 1; i < words.size(); ++i)
            q += fmt::format(" and fullText contains '{}'", escape_query_text(words[i]));
        q += "))";
    }

    if (params.location) {
        switch (*params.location) {
            case sa::GDLocation::STARRED:
                q += " and starred = true and trashed = false";
                break;
            case sa::GDLocation::TRASHED:
                q += " and trashed = true";
                break;
            case sa::GDLocation::SHARED_WITH_ME:
                q += " and sharedWithMe and trashed = false";
                break;
            case sa::GDLocation::MY_DRIVE:
                q += " and 'me' in owners and trashed = false";
                // The owner test already limits the result to the user's own files, so the other
                // drives are left out of the search.
                out.include_all_drives = false;
                break;
        }
    }

    if (!params.file_types.empty()) {
        // A type without an entry in the table adds no filter. The entries are joined with "or",
        // and "contains" lets a prefix such as "image/" stand for a whole family.
        auto it = FILETYPE_MIMETYPES_MAP.find(std::string(to_text(params.file_types.front())));
        if (it != FILETYPE_MIMETYPES_MAP.end() && !it->second.empty()) {
            q += fmt::format(" and (mimeType contains '{}'", escape_query_text(it->second[0]));
            for (size_t i = 1; i < it->second.size(); ++i)
                q += fmt::format(" or mimeType contains '{}'", escape_query_text(it->second[i]));
            q += ")";
        }
    }

    if (params.person) q += fmt::format(" and '{}' in owners", escape_query_text(*params.person));

    auto [after, before] = modified_window(params, now);
    if (after && before) {
        q += fmt::format(" and (modifiedTime > '{}' and modifiedTime < '{}')",
                         cloud::unix_to_cl_time(*after), cloud::unix_to_cl_time(*before));
    } else if (after) {
        q += fmt::format(" and modifiedTime > '{}'", cloud::unix_to_cl_time(*after));
    }
    out.q = std::move(q);
    return out;
}

std::string thumbnail_address(std::string_view link, int size) {
    const std::string sized = fmt::format("s{}", size);
    std::string base(link);
    std::string query;
    // The query is cut off first, so that the search for the last '=' cannot land in an argument.
    // For size 400, "abc=s220?sz=w100&x=1" becomes "abc=s400?x=1&sz=s400".
    if (auto q = base.find('?'); q != std::string::npos) {
        query = base.substr(q + 1);
        base.resize(q);
    }
    if (auto eq = base.rfind('='); eq != std::string::npos) base = base.substr(0, eq + 1) + sized;
    // Every argument but an old sz stays, in order.
    std::string kept;
    size_t start = 0;
    while (start < query.size()) {
        size_t amp = query.find('&', start);
        std::string arg =
            query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        // Each kept argument carries its own '&', so the new sz can be appended directly, also
        // when nothing was kept.
        if (!arg.empty() && arg.rfind("sz=", 0) != 0 && arg != "sz") kept += arg + "&";
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return base + "?" + kept + "sz=" + sized;
}

std::string upload_mime_type(std::string_view type) {
    if (type.empty()) return "application/octet-stream";
    if (type.find('/') == std::string_view::npos) return "application/" + std::string(type);
    return std::string(type);
}

net::Content multipart_content(std::string_view subtype, std::vector<MultipartPart> parts) {
    static constexpr std::string_view LETTERS =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string boundary;
    for (unsigned char b : cloud::random_bytes(64)) {
        // 52 * 4 = 208: bytes at or above it are dropped so every letter is equally likely.
        if (b < 208) boundary += LETTERS[b % 52];
        if (boundary.size() == 16) break;
    }
    // If too many of the 64 bytes were dropped, the missing letters are drawn one at a time until
    // there are 16.
    while (boundary.size() < 16)
        boundary += LETTERS[static_cast<unsigned char>(cloud::random_bytes(1)[0]) % 52];
    return multipart_content(subtype, std::move(parts), boundary);
}

// The boundary must not occur in a part's bytes at the start of a line, or a reader would end the
// part there; it is not checked here.
net::Content multipart_content(std::string_view subtype, std::vector<MultipartPart> parts,
                               const std::string& boundary) {
    std::vector<std::string> pieces;
    for (size_t i = 0; i < parts.size(); ++i) {
        // The line break before a later delimiter belongs to the delimiter, not to the part before
        // it. The empty line that ends the headers is written even when a part has no type.
        std::string head = (i ? "\r\n--" : "--") + boundary + "\r\n";
        if (parts[i].type) head += "Content-Type: " + *parts[i].type + "\r\n";
        head += "\r\n";
        pieces.push_back(std::move(head));
        pieces.push_back(std::move(parts[i].bytes));
    }
    pieces.push_back("\r\n--" + boundary + "--");
    return net::Content::from_parts(
        std::move(pieces), fmt::format("multipart/{}; boundary=\"{}\"", subtype, boundary));
}

std::optional<std::vector<std::pair<std::string, std::string>>> split_multipart(
    std::string_view content_type, std::string_view body) {
    std::string lower = fs::ascii_lower(content_type);
    if (lower.rfind("multipart/", 0) != 0) return std::nullopt;
    auto b = lower.find("boundary=");
    if (b == std::string::npos) return std::nullopt;
    // The lowered copy serves only to find the parameter. The value is cut from the original text
    // because boundaries are case-sensitive; 9 is the length of "boundary=".
    std::string boundary(content_type.substr(b + 9));
    if (auto semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
    while (!boundary.empty() && boundary.back() == ' ') boundary.pop_back();
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
        boundary = boundary.substr(1, boundary.size() - 2);
    if (boundary.empty()) return std::nullopt;
    const std::string delim = "--" + boundary;
    std::vector<std::pair<std::string, std::string>> parts;
    // Text before the first delimiter is a preamble and is skipped.
    size_t pos = body.find(delim);
    if (pos == std::string_view::npos) return std::nullopt;
    while (true) {
        pos += delim.size();
        // Two dashes right after the delimiter close the body, and what follows is ignored. This
        // is the only successful way out, so a truncated body gives no result instead of a partial
        // list.
        if (body.substr(pos, 2) == "--") return parts;
        // Transport padding after the delimiter, then its line break.
        size_t eol = body.find('\n', pos);
        if (eol == std::string_view::npos) return std::nullopt;
        pos = eol + 1;
        // A delimiter counts only at the start of a line.
        size_t next = body.find("\n" + delim, pos);
        if (next == std::string_view::npos) return std::nullopt;
        // A carriage return before that line break also belongs to the delimiter: for "abc\r\n--B"
        // the part is "abc".
        size_t end = next > pos && body[next - 1] == '\r' ? next - 1 : next;
        std::string_view raw = body.substr(pos, end - pos);
        size_t split = raw.find("\r\n\r\n");
        size_t skip = 4;
        // A part that opens with an empty line has no headers. This has to override the search
        // above, which may have found an empty line inside the content.
        if (raw.substr(0, 2) == "\r\n") {
            split = 0;
            skip = 2;
        } else if (split == std::string_view::npos) {
            split = raw.find("\n\n");
            skip = 2;
        }
        // Without an empty line the whole part is taken as content, with empty headers.
        if (split == std::string_view::npos)
            parts.emplace_back("", std::string(raw));
        else
            parts.emplace_back(std::string(raw.substr(0, split)),
                               std::string(raw.substr(split + skip)));
        // Steps over the line break onto the delimiter itself, which the top of the loop then
        // skips.
        pos = next + 1;
    }
}

}  // namespace orvane::gd
