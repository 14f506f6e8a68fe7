/*
 * Fans each published record out to the queues of the live channels that accept it, where next()
 * picks it up. The subscription owns its channel and the hub's list only observes it. A dropped
 * subscription therefore leaves an expired entry, swept by a later make, publish or count.
 */
#include "sync/framework/hub.h"

#include <algorithm>

namespace orvane::sync {

Subscription Hub::make(std::vector<bool (*)(const HubRecord&)> accepts) {
    auto channel = std::make_shared<Channel>();
    channel->accepts = std::move(accepts);
    // Sweeping here keeps the list from growing when subscriptions come and go without a publish.
    std::erase_if(channels_, [](const auto& w) { return w.expired(); });
    channels_.push_back(channel);
    return Subscription(std::move(channel));
}

namespace {
bool accepted(const std::vector<bool (*)(const HubRecord&)>& accepts, const HubRecord& record) {
    // subscribe<>() yields an empty list, meaning no filter.
    if (accepts.empty()) return true;
    for (auto accepts_one : accepts)
        if (accepts_one(record)) return true;
    return false;
}
}  // namespace

void Hub::publish(HubRecordPtr record) {
    bool expired = false;
    for (const auto& weak : channels_) {
        if (auto channel = weak.lock()) {
            if (accepted(channel->accepts, *record)) channel->queue.put_nowait(record);
        } else {
            expired = true;
        }
    }
    // Erasing inside the loop would invalidate its iterators.
    if (expired) std::erase_if(channels_, [](const auto& w) { return w.expired(); });
}

std::size_t Hub::subscriber_count() {
    std::erase_if(channels_, [](const auto& w) { return w.expired(); });
    return channels_.size();
}

async::Task<HubRecordPtr> Subscription::next() {
    // The channel is held by this frame, so a subscription dropped mid-wait stays valid here.
    auto channel = channel_;
    HubRecordPtr record = co_await channel->queue.get();
    co_return record;
}

}  // namespace orvane::sync
