/*
 * Keeps one numbered record per request behind a mutex: begin() stores it and returns its number,
 * and set_body() and finish() use that number later to fill in what was not known on arrival.
 * Records lie in number order, so a lookup is the number minus first_seq_, with no search.
 */
#include "fakecloud/core/journal.h"

#include <strings.h>

namespace orvane::fakecloud {

std::string JournalEntry::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return "";
}

Json JournalEntry::to_json() const {
    Json h = Json::object();
    // A header sent twice under the same spelling keeps its last value here; the headers vector
    // holds both.
    for (const auto& [k, v] : headers) h[k] = v;
    return {{"seq", seq}, {"method", method}, {"path", path}, {"query", query}, {"headers", h},
            {"body_size", body_size}, {"body_sha256", body_sha256}, {"status", status}, {"fault", fault}};
}

std::uint64_t Journal::begin(JournalEntry entry) {
    std::lock_guard lock(mutex_);
    entry.seq = next_seq_++;
    entries_.push_back(std::move(entry));
    return entries_.back().seq;
}

void Journal::set_body(std::uint64_t seq, std::uint64_t size, std::string sha256) {
    std::lock_guard lock(mutex_);
    // Numbers from before a clear() are dropped. With first_seq_ 4 and two entries, 5 maps to
    // index 1, while 2 and 6 return here.
    if (seq < first_seq_ || seq - first_seq_ >= entries_.size()) return;
    auto& e = entries_[seq - first_seq_];
    e.body_size = size;
    e.body_sha256 = std::move(sha256);
}

void Journal::finish(std::uint64_t seq, int status, const std::string& fault) {
    std::lock_guard lock(mutex_);
    if (seq < first_seq_ || seq - first_seq_ >= entries_.size()) return;
    auto& e = entries_[seq - first_seq_];
    e.status = status;
    if (!fault.empty()) e.fault = fault;
}

std::vector<JournalEntry> Journal::entries(std::uint64_t since) const {
    std::lock_guard lock(mutex_);
    std::vector<JournalEntry> out;
    for (const auto& e : entries_) {
        if (e.seq > since) out.push_back(e);
    }
    return out;
}

void Journal::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    // Numbering goes on instead of restarting, so a late finish() for a cleared request cannot
    // land on a newer entry.
    first_seq_ = next_seq_;
}

}  // namespace orvane::fakecloud
