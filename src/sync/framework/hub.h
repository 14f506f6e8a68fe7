#pragma once
// Hub: publish/subscribe of update records inside one work group. Each subscription owns an
// unbounded queue; the hub holds the queues weakly, so a subscription its owner drops stops
// receiving. There is no replay. The class filter applies at publish: a subscriber waiting for
// syncer-state records never queues (nor keeps alive) the progress records it would skip.

#include <concepts>
#include <memory>
#include <typeindex>
#include <vector>

#include "async/sync_primitives.h"
#include "async/task.h"

namespace orvane::sync {

// The base of every record published on a hub.
struct HubRecord {
    virtual ~HubRecord() = default;
};

using HubRecordPtr = std::shared_ptr<const HubRecord>;

class Subscription;

class Hub {
  public:
    // Receives every record published from now on; with classes given, only records of those.
    template <class... Accepted>
    Subscription subscribe();

    // Never waits: the record goes into every live subscriber's queue.
    void publish(HubRecordPtr record);

    template <class R>
    requires std::derived_from<R, HubRecord>
    void publish(R record) { publish(std::make_shared<const R>(std::move(record))); }

    // Live subscriptions (for tests and diagnostics).
    std::size_t subscriber_count();

  private:
    friend class Subscription;
    struct Channel {
        async::Queue<HubRecordPtr> queue;
        std::vector<bool (*)(const HubRecord&)> accepts;
    };
    Subscription make(std::vector<bool (*)(const HubRecord&)> accepts);
    std::vector<std::weak_ptr<Channel>> channels_;
};

class Subscription {
  public:
    // The next accepted record, waiting for one.
    async::Task<HubRecordPtr> next();
    // Records waiting in the queue (every one of them accepted).
    std::size_t pending() const { return channel_->queue.size(); }

  private:
    friend class Hub;
    explicit Subscription(std::shared_ptr<Hub::Channel> channel) : channel_(std::move(channel)) {}
    std::shared_ptr<Hub::Channel> channel_;
};

namespace detail {
template <class R>
bool is_record_of(const HubRecord& record) {
    return dynamic_cast<const R*>(&record) != nullptr;
}
}  // namespace detail

template <class... Accepted>
Subscription Hub::subscribe() {
    return make(std::vector<bool (*)(const HubRecord&)>{&detail::is_record_of<Accepted>...});
}

}  // namespace orvane::sync
