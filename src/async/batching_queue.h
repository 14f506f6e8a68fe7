#pragma once
// BatchingQueue: gathers items that arrive close together into one batch (tree, activity,
// notice and progress updates). get_batch waits for a first item, then at most window_time for
// the flush event: items put with batch=true ride along until the window closes; an item put
// without it sends the current batch (with everything queued before it) at once.
// Loop thread only.

#include <deque>
#include <utility>
#include <vector>

#include "async/clock.h"
#include "async/co.h"
#include "async/sync_primitives.h"
#include "async/task.h"

namespace orvane::async {

template <class T>
class BatchingQueue {
public:
    explicit BatchingQueue(double window_time) : window_(seconds(window_time)) {}
    BatchingQueue(const BatchingQueue&) = delete;
    BatchingQueue& operator=(const BatchingQueue&) = delete;

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }

    void put_nowait(T item, bool batch = false) {
        items_.push_back(std::move(item));
        has_items_.set();
        if (!batch) flush_.set();
    }

    // Every queued item, without waiting.
    std::vector<T> drain() {
        std::vector<T> out(std::make_move_iterator(items_.begin()),
                           std::make_move_iterator(items_.end()));
        items_.clear();
        has_items_.clear();
        return out;
    }

    // The items stay queued until the batch is handed out, so a cancelled get_batch loses none.
    Co<std::vector<T>> get_batch() {
        for (;;) {
            while (items_.empty()) {
                has_items_.clear();
                co_await has_items_.wait();
            }
            bool flushed = co_await flush_.wait_for(window_);
            if (flushed) flush_.clear();
            std::vector<T> out = drain();
            if (!out.empty()) co_return out;
        }
    }

private:
    std::deque<T> items_;
    Event has_items_;
    Event flush_;
    Duration window_;
};

}  // namespace orvane::async
