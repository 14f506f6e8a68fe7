#pragma once
// ProgressFeed: the transfers, scans and removals in progress across every account. Each
// ProgressUpdate a syncer publishes names a progressing work; the feed reads the work's record
// when the update arrives and sends it as an addition, an update or (when the work has nothing to
// show or has ended) a removal. Updates go out in batches of a tenth of a second, or at once for
// works that do not batch.
//
// Everything runs on the core loop.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/progressapi.h"
#include "async/batching_queue.h"
#include "async/task.h"
#include "sync/framework/work.h"

namespace orvane::sync {

class Progressing;
class Syncer;
struct ProgressUpdate;

class ProgressFeed : public Work, public api::progressapi::ProgressFeed {
  public:
    struct Fields {};
    explicit ProgressFeed(Fields) {}

    using Progress = api::progressapi::Progress;
    using ProgressFeedUpdate = api::progressapi::ProgressFeedUpdate;

    static constexpr double BATCH_WINDOW = 0.1;

    async::Task<std::vector<Progress>> get_progress_items() override;
    async::Task<std::vector<ProgressFeedUpdate>> get_updates() override;
    async::Task<void> select_progress(std::string progress_id) override;

    // The snapshot, on the caller's loop turn.
    std::vector<Progress> progress_items();
    // Applies one update as the feed does when it arrives.
    void on_progress(const ProgressUpdate& update);
    std::size_t kept_count() const { return works_.size(); }

  protected:
    async::Task<void> _do() override;

  private:
    std::shared_ptr<ProgressFeed> self();
    static async::Task<void> watch_syncer(std::shared_ptr<ProgressFeed> self,
                                          std::shared_ptr<Syncer> syncer);
    static async::Task<std::vector<ProgressFeedUpdate>> next_batch(
        std::shared_ptr<ProgressFeed> self);
    static async::Task<void> select(std::shared_ptr<Progressing> work);

    std::map<std::string, std::shared_ptr<Progressing>> works_;
    async::BatchingQueue<ProgressFeedUpdate> queue_{BATCH_WINDOW};
};

}  // namespace orvane::sync
