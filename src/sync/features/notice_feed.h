#pragma once
// NoticeFeed: the prompts of every account as notices. It records each prompt a syncer raises
// (in the order raised) with a notice id that names it while it lives, sends the user interfaces
// additions in one-second batches and removals at once (a removal flushes the batch, and comes
// last in it), and sends a desktop notification for every prompt that is not an error. Readers
// take a snapshot, then follow the batches; a snapshot drops what was queued before it.
//
// Everything runs on the core loop.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/noticeapi.h"
#include "async/batching_queue.h"
#include "async/task.h"
#include "sync/framework/hub.h"
#include "sync/framework/work.h"

namespace orvane::sync {

class Prompt;
class Syncer;
class SyncerSystem;

class NoticeFeed : public Work, public api::noticeapi::NoticeFeed {
  public:
    struct Fields {};
    explicit NoticeFeed(Fields) {}

    using Notice = api::noticeapi::Notice;
    using NoticeType = api::noticeapi::NoticeType;
    using NoticeFeedUpdate = api::noticeapi::NoticeFeedUpdate;

    static constexpr double BATCH_WINDOW = 1.0;

    async::Task<std::vector<Notice>> get_notices(std::vector<NoticeType> types) override;
    async::Task<std::vector<NoticeFeedUpdate>> get_updates(std::vector<NoticeType> types) override;
    async::Task<void> select_item(std::int64_t notice_id, std::string where) override;
    async::Task<void> choose_option(std::int64_t notice_id, std::string option_id) override;
    async::Task<void> retry_all() override;
    async::Task<void> dismiss_all() override;

    // The snapshot, on the caller's loop turn.
    std::vector<Notice> notices(const std::vector<NoticeType>& types);
    std::size_t live_count() const { return live_.size(); }

  protected:
    async::Task<void> _do() override;

  private:
    struct Live {
        std::int64_t id = 0;
        std::shared_ptr<Prompt> prompt;
        std::weak_ptr<Syncer> syncer;
        std::string account_id;
        NoticeType type = NoticeType::ERROR;
    };
    std::shared_ptr<NoticeFeed> self();
    std::shared_ptr<SyncerSystem> system() const;
    static async::Task<void> watch_syncer(std::shared_ptr<NoticeFeed> self,
                                          std::shared_ptr<Syncer> syncer);
    static async::Task<std::vector<NoticeFeedUpdate>> next_batch(std::shared_ptr<NoticeFeed> self,
                                                                 std::vector<NoticeType> types);
    static async::Task<void> select(std::shared_ptr<NoticeFeed> self, std::int64_t notice_id,
                                    std::string where);
    void on_prompt_added(const std::shared_ptr<Syncer>& syncer,
                         const std::shared_ptr<Prompt>& prompt);
    void on_prompt_done(const std::shared_ptr<Prompt>& prompt);
    void forget_syncer(Syncer& syncer);
    Notice notice_of(const Live& live) const;
    Live* find(std::int64_t notice_id);
    // An unknown id: logged, and its removal queued so a reader holding it drops it.
    void unknown(std::int64_t notice_id);

    std::vector<Live> live_;  // in the order recorded
    std::int64_t next_id_ = 1;
    async::BatchingQueue<NoticeFeedUpdate> queue_{BATCH_WINDOW};
};

}  // namespace orvane::sync
