#pragma once
// App: what the application dialog follows besides the feeds: the pause flag as it changes, and
// the notification badges (a badge per notice type while a prompt of that type lives, and the
// badges the dialog sets itself, which it also clears).
//
// Everything runs on the core loop.

#include <map>
#include <memory>
#include <string>

#include "api/appapi.h"
#include "api/noticeapi.h"
#include "async/sync_primitives.h"
#include "async/task.h"
#include "sync/framework/work.h"

namespace orvane::sync {

class Prompt;
class Syncer;

class App : public Work {
  public:
    struct Fields {};
    explicit App(Fields) {}

    using NotifBadges = api::appapi::NotifBadges;

    // The pause flag after its next change (waits for the change).
    static async::Task<bool> get_paused_update(std::shared_ptr<App> self);
    NotifBadges get_notif_badges();
    // The badges after their next change (waits for the change).
    static async::Task<NotifBadges> get_notif_badges_updates(std::shared_ptr<App> self);
    void set_notif_badges(const NotifBadges& badges);

  protected:
    async::Task<void> _do() override;

  private:
    static async::Task<void> watch_pause(std::shared_ptr<App> self);
    static async::Task<void> watch_syncer(std::shared_ptr<App> self,
                                          std::shared_ptr<Syncer> syncer);

    async::Event pause_changed_;
    async::Event badges_changed_;
    std::map<const Prompt*, api::noticeapi::NoticeType> prompts_;
    std::map<const Prompt*, std::string> prompt_accounts_;
    NotifBadges badges_;
};

}  // namespace orvane::sync
