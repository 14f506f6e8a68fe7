#include "sync/framework/hub.h"

#include <algorithm>

namespace orvane::sync {

Subscription Hub::make(std::vector<bool (*)(const HubRecord&)> accepts) {
    auto channel = std::make_shared<Channel>();
    channel->accepts = std::move(accepts);
    std::erase_if(channels_, [](const auto& w) { return w.expired(); });
    channels_.push_back(channel);
    return Subscription(std::move(channel));
}

void Hub::publish(HubRecordPtr record) {
    bool expired = false;
    for (const auto& weak : channels_) {
        if (auto channel = weak.lock()) channel->queue.put_nowait(record);
        else expired = true;
    }
    if (expired) std::erase_if(channels_, [](const auto& w) { return w.expired(); });
}

std::size_t Hub::subscriber_count() {
    std::erase_if(channels_, [](const auto& w) { return w.expired(); });
    return channels_.size();
}

async::Task<HubRecordPtr> Subscription::next() {
    // The channel is held by this frame, so a subscription dropped mid-wait stays valid here.
    auto channel = channel_;
    for (;;) {
        HubRecordPtr record = co_await channel->queue.get();
        if (channel->accepts.empty()) co_return record;
        for (auto accepts : channel->accepts)
            if (accepts(*record)) co_return record;
    }
}

}  // namespace orvane::sync
