/*
 * Runs tasks, callbacks, timers and descriptor waits on one thread, and blocking jobs on a small
 * pool of worker threads. The life of a loop is init(), run_loop(), close() on a single thread;
 * start() makes a thread for that and stop() ends it from another. Work from other threads enters
 * through the io_context under the global mutex, while code on the loop thread pushes straight
 * into the ready queue. Each turn resumes what is ready, polls the io_context, fires due timers,
 * and blocks only when nothing is left to run. Closing cancels the live tasks, drains them, and
 * destroys those that did not end.
 */
#include "async/coreloop.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <fmt/format.h>

#include "utils/errors.h"
#include "utils/log.h"

namespace orvane::async {

namespace asio = boost::asio;

namespace {

// What a worker thread logs under: the task that handed it the job.
thread_local const std::string* t_worker_task_name = nullptr;
// Both pointers refer to the Job held on the worker's stack, so they are set only while its work
// runs.
thread_local const LogContext* t_worker_log_context = nullptr;

// Runs jobs away from the loop thread and posts each on_done to the io_context, so completions run
// on the loop. The mutex guards the queue, the thread list, idle_ and closed_.
class WorkerPool {
public:
    explicit WorkerPool(asio::io_context& ctx) : ctx_(ctx) {}
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool() { shutdown(); }

    struct Job {
        detail::UniqueFunction work;
        std::function<void()> on_done;
        std::string task_name;
        std::shared_ptr<const LogContext> log_context;
    };

    void submit(Job job) {
        {
            std::lock_guard lock(mutex_);
            // A job that comes after shutdown is dropped, and its on_done never runs.
            if (closed_) return;
            // idle_ counts the threads inside the wait of worker_main. With one idle thread, a
            // first queued job makes no new thread (1 > 1 is false); a second one queued before
            // that thread wakes does (2 > 1).
            jobs_.push_back(std::move(job));
            // Threads are made on demand, so an idle daemon holds few of them.
            if (jobs_.size() > idle_ && threads_.size() < MAX_WORKERS) {
                int index = static_cast<int>(threads_.size()) + 1;
                threads_.emplace_back([this, index] { worker_main(index); });
            }
        }
        cond_.notify_one();
    }

    // No new jobs; queued ones are dropped (their awaiters have gone); running ones finish.
    void shutdown() {
        std::vector<std::thread> threads;
        std::deque<Job> dropped;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            // Taken out under the lock but joined after it is released: a worker needs the mutex
            // to see closed_ and return, so joining with it held would deadlock. A second call
            // finds both lists empty, which lets the destructor follow an explicit shutdown.
            dropped.swap(jobs_);
            threads.swap(threads_);
        }
        cond_.notify_all();
        dropped.clear();
        for (auto& t : threads) t.join();
    }

private:
    void worker_main(int index) {
        log::set_thread_name(fmt::format("CoreWorker-{}", index));
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            cond_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
            --idle_;
            // Checked before the queue, so closing wins over jobs that are still waiting.
            if (closed_) return;
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            t_worker_task_name = &job.task_name;
            t_worker_log_context = job.log_context.get();
            try {
                job.work();
            } catch (...) {
                log::error_exc(std::current_exception(), "Worker job failed");
            }
            // Destroys the closure and its captures on this thread before the loop can learn that
            // the job is done.
            job.work = {};
            t_worker_task_name = nullptr;
            t_worker_log_context = nullptr;
            // Posted even when the work threw, since the exception was caught and logged above.
            asio::post(ctx_, std::move(job.on_done));
            lock.lock();
        }
    }

    asio::io_context& ctx_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<Job> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool closed_ = false;
};

// One entry of the ready queue: either a task to resume, kept alive by the pointer, or a plain
// callback. run_ready() looks at the task first.
struct ReadyItem {
    std::shared_ptr<TaskStateBase> task;
    std::function<void()> fn;
};

// The state of one running loop, touched on the loop thread except for ctx, which other threads
// post to, and the pool, which does its own locking.
struct Loop {
    explicit Loop(LoopOptions opts)
        : options(std::move(opts)),
          clock(options.clock ? options.clock : std::make_shared<RealClock>()),
          vclock(dynamic_cast<VirtualClock*>(clock.get())),
          guard(asio::make_work_guard(ctx)),
          pool(ctx) {}

    LoopOptions options;
    std::shared_ptr<Clock> clock;
    VirtualClock* vclock;
    asio::io_context ctx;
    // Keeps ctx from running out of work; without it run_one() would return at once on an empty
    // context instead of blocking.
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    std::deque<ReadyItem> ready;
    // Ordered by due time, then by sequence number, so timers due at the same moment fire in the
    // order they were added.
    std::map<std::pair<TimePoint, std::uint64_t>, std::function<void()>> timers;
    std::uint64_t timer_seq = 0;
    // Declared after ctx and therefore destroyed before it: a worker that is finishing still posts
    // into ctx.
    WorkerPool pool;
    TaskStateBase* live = nullptr;  // head of the started tasks still running
    bool stop_requested = false;
    bool stopping = false;
    // Counts operations in flight outside the loop; idle_wait() reads it to keep a virtual clock
    // from jumping past them.
    int external = 0;
    std::uint64_t turns = 0;

    // Pushes the task at the head of an intrusive list. The list owns nothing; the task's self_
    // pointer keeps it alive while it is linked.
    void link(TaskStateBase* t) {
        t->live_next_ = live;
        t->live_prev_ = nullptr;
        if (live) live->live_prev_ = t;
        live = t;
    }
    void unlink(TaskStateBase* t) {
        if (t->live_prev_) t->live_prev_->live_next_ = t->live_next_;
        else if (live == t) live = t->live_next_;
        if (t->live_next_) t->live_next_->live_prev_ = t->live_prev_;
        t->live_prev_ = t->live_next_ = nullptr;
    }

    bool run_ready();
    void resume(const std::shared_ptr<TaskStateBase>& t);
    bool fire_due_timers();
    void idle_wait();
    void run_until_stopped();
    void cancel_all();
    void drain();
    void destroy_stuck();
};

// What the threads of the process share. The first mutex guards the loop pointer, the flags, the
// queued tasks and the thread; the handler has its own, so reporting an error does not contend
// with starting or closing.
struct Global {
    std::mutex mutex;
    std::condition_variable cond;
    Loop* loop = nullptr;
    bool accepting = false;  // hand-offs are taken (false while the loop closes)
    bool starting = false;
    std::vector<Task<void>> queued;
    std::thread thread;

    std::mutex handler_mutex;
    ExceptionHandler handler;

    ~Global() {
        // A loop left running at process exit: nothing may wait for it any more.
        if (thread.joinable()) thread.detach();
    }
};

Global& global() {
    static Global g;
    return g;
}

thread_local Loop* t_loop = nullptr;
thread_local TaskStateBase* t_current = nullptr;
thread_local bool t_auto_active = false;
thread_local std::chrono::steady_clock::time_point t_auto_deadline{};

// The gate for functions that touch loop state without a lock: it throws on a thread that has not
// run init().
Loop& loop_here(const char* what) {
    if (!t_loop) throw AsyncError(fmt::format("{} is for the core loop thread only", what));
    return *t_loop;
}

// Fills in only the fields the record left empty, from the task running on this thread or else
// from the worker job running on it.
void context_hook(log::Record& r) {
    const std::string* name = nullptr;
    const LogContext* ctx = nullptr;
    if (t_current) {
        name = &t_current->name();
        ctx = t_current->log_context().get();
    } else if (t_worker_task_name) {
        name = t_worker_task_name;
        ctx = t_worker_log_context;
    }
    if (name && r.task_name.empty()) r.task_name = *name;
    if (ctx) {
        if (r.account_id.empty()) r.account_id = ctx->account_id;
        if (r.email.empty()) r.email = ctx->email;
    }
}

// Ends a task whose body never ran. The local pointer holds the state while self_ is given up, and
// the handle is cleared before the frame is destroyed, so a stale ready entry finds nothing to
// resume.
void finish_unstarted(TaskStateBase* t) {
    std::shared_ptr<TaskStateBase> keep = std::move(t->self_);
    auto h = t->handle_;
    t->handle_ = nullptr;
    t->mark_cancelled();
    if (h) h.destroy();
    detail::task_finished(t);
}

bool Loop::run_ready() {
    // Only the entries present now are run. With three ready and the first adding a fourth, three
    // run and the fourth waits, so polling and timers get a turn in between.
    std::size_t n = ready.size();
    if (n == 0) return false;
    for (std::size_t i = 0; i < n && !ready.empty(); ++i) {
        ReadyItem item = std::move(ready.front());
        ready.pop_front();
        if (item.task) {
            resume(item.task);
        } else if (item.fn) {
            try {
                item.fn();
            } catch (...) {
                log::error_exc(std::current_exception(), "Exception in a callback of the core loop");
            }
        }
    }
    return true;
}

void Loop::resume(const std::shared_ptr<TaskStateBase>& t) {
    if (!t->handle_) return;  // ended in the meantime
    if (!t->body_started_) {
        t->body_started_ = true;
        // Cancelled before its first turn: the body never runs.
        if (t->cancel_requested()) return finish_unstarted(t.get());
    }
    t_current = t.get();
    // The resume point is the innermost lazy coroutine suspended in this task; when there is none,
    // the task's own root frame continues.
    std::coroutine_handle<> h = t->resume_ ? t->resume_ : t->handle_;
    if (options.debug) {
        // Measured on the real clock even when the loop runs on a virtual one, which stands still
        // during a resume.
        auto t0 = std::chrono::steady_clock::now();
        h.resume();
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (took > 0.1) {
            t_current = nullptr;
            log::warning("Executing task {} took {:.3f} seconds", t->name(), took);
        }
    } else {
        h.resume();
    }
    t_current = nullptr;
}

bool Loop::fire_due_timers() {
    if (timers.empty()) return false;
    auto now = clock->now();
    // Timers added by these callbacks wait for the next round, so a timer that re-arms itself
    // for "now" cannot starve the rest of the loop. One at a time: a callback may cancel another.
    std::uint64_t last_seq = timer_seq;
    bool fired = false;
    for (;;) {
        // The search restarts from the beginning because a callback may have changed the map. Say
        // timers 5 and 6 are due and last_seq is 6: if 5 adds timer 7 for now, 6 still fires,
        // while 7 is stepped over and stays for the next round.
        auto it = timers.begin();
        while (it != timers.end() && it->first.first <= now && it->first.second > last_seq) ++it;
        if (it == timers.end() || it->first.first > now) break;
        // Moved out and erased before the call, so a callback that cancels its own timer finds
        // nothing to erase.
        auto fn = std::move(it->second);
        timers.erase(it);
        fired = true;
        try {
            fn();
        } catch (...) {
            log::error_exc(std::current_exception(), "Exception in a timer of the core loop");
        }
    }
    return fired;
}

// Blocks until a handler runs or the next timer is due. Called with the ready queue empty; it
// fires no timers itself, the caller's next turn does.
void Loop::idle_wait() {
    if (timers.empty()) {
        ctx.run_one();
        return;
    }
    TimePoint next = timers.begin()->first.first;
    if (vclock) {
        // While the clock is held, only a handler arriving through ctx can end this wait.
        if (!vclock->may_advance()) {
            ctx.run_one();
            return;
        }
        // Work in flight outside the loop may still wake a task before the next timer is due:
        // wait for its completion (or anything else the reactor delivers), then look again.
        if (external > 0) {
            // The grace is real time. run_one_for() returns 0 when it passes without a handler,
            // and only then does control fall through to the jump; without a grace the wait has no
            // limit.
            auto grace = vclock->external_grace();
            if (!grace || ctx.run_one_for(*grace)) {
                if (!grace) ctx.run_one();
                return;
            }
        }
        vclock->advance_to(next);
        return;
    }
    ctx.run_one_until(next);
}

void Loop::run_until_stopped() {
    while (!stop_requested) {
        if (!ready.empty()) {
            run_ready();
            // Hand-offs from other threads and descriptor events get their turn regularly
            // even while tasks keep each other busy.
            if (!ready.empty() && (++turns % 32) != 0) {
                // Due timers fire on every turn, but ctx is polled only when the counter reaches a
                // multiple of 32 or the ready queue runs empty.
                fire_due_timers();
                continue;
            }
        }
        ctx.poll();
        fire_due_timers();
        // The stop flag is set by a handler that poll() may just have run; without this second
        // check the loop could block with nothing left to wake it.
        if (ready.empty() && !stop_requested) idle_wait();
    }
}

// Collects owning pointers first, so the walk does not depend on what cancel() does to the list or
// to the tasks.
void Loop::cancel_all() {
    std::vector<std::shared_ptr<TaskStateBase>> all;
    for (auto* t = live; t; t = t->live_next_) all.push_back(t->shared_from_this());
    for (auto& t : all) t->cancel();
}

// Lets cancelled tasks unwind without ever blocking. Timers do not fire here, so a task that waits
// on one during its clean-up stays in the live list for destroy_stuck().
void Loop::drain() {
    for (;;) {
        bool did = run_ready();
        // poll() stands first so that it runs even when run_ready() already did something; the
        // other order would skip it.
        did = ctx.poll() > 0 || did;
        if (!live) return;
        if (!did && ready.empty()) return;  // what is left waits on something that cannot end
    }
}

// Rereads the head each time, because destroying one frame may end other tasks. The loop advances
// because task_finished() unlinks the task.
void Loop::destroy_stuck() {
    while (live) {
        std::shared_ptr<TaskStateBase> t = live->shared_from_this();
        if (options.log_destroy_pending) {
            log::write(log::Level::ERROR,
                       fmt::format("Task was destroyed but it is pending! (task {})", t->name()),
                       t->where());
        }
        std::shared_ptr<TaskStateBase> keep = std::move(t->self_);
        auto h = t->handle_;
        t->handle_ = nullptr;
        t->mark_cancelled();
        if (h) h.destroy();
        detail::task_finished(t.get());
    }
}

}  // namespace

namespace detail {

void schedule(TaskStateBase* task) {
    loop_here("scheduling a task").ready.push_back({task->shared_from_this(), nullptr});
}

// Starts a task once; later calls do nothing. self_ makes the task own itself until it ends, so
// the caller may drop its handle. During closing it is cancelled but still queued, and resume()
// then finishes it without running its body.
void start_task(TaskStateBase* t) {
    Loop& l = loop_here("starting a task");
    if (t->started_) return;
    t->started_ = true;
    t->self_ = t->shared_from_this();
    l.link(t);
    if (l.stopping) t->cancel();
    l.ready.push_back({t->self_, nullptr});
}

// The common end of every task: settles its status, unlinks it, arranges the report of an unseen
// failure and runs the done-callbacks.
void task_finished(TaskStateBase* t) {
    t->finish_status();
    Loop* l = t_loop;
    // A task that was never linked has no predecessor and is not the head, so it is left alone.
    if (l && (t->live_prev_ || l->live == t)) l->unlink(t);
    if (l && t->failed()) {
        // The delay gives an owner time to collect the exception. The timer holds the state, so
        // the check works even after all other handles are gone.
        add_timer(l->clock->now() + seconds(LOG_DELAY), [s = t->shared_from_this()] {
            if (s->exception_retrieved()) return;
            report_exception({fmt::format("{} exception was never retrieved after {:.1f} seconds",
                                          s->kind(), LOG_DELAY),
                              s->exception(), s->name(), s->where()});
        });
    }
    auto callbacks = t->take_callbacks();
    for (auto& [id, fn] : callbacks) {
        try {
            fn();
        } catch (...) {
            log::error_exc(std::current_exception(), "Exception in a done-callback of task {}",
                           t->name());
        }
    }
}

bool on_loop_thread() noexcept { return t_loop != nullptr; }
bool loop_stopping() noexcept { return t_loop && t_loop->stopping; }
TaskStateBase* current() noexcept { return t_current; }

// Hands a callback over from any thread, or returns false when no loop takes it. The lock is held
// across the post, so close() cannot delete the loop between the check and the use.
bool submit(std::function<void()> fn) {
    auto& g = global();
    std::lock_guard lock(g.mutex);
    if (!g.loop || !g.accepting) return false;
    asio::post(g.loop->ctx, std::move(fn));
    return true;
}

// Copies the task's name and shares its log context, because the task may be gone before the
// worker is done with the job.
void submit_job(UniqueFunction work, std::function<void()> on_done) {
    Loop& l = loop_here("exec");
    WorkerPool::Job job{std::move(work), std::move(on_done), {}, nullptr};
    if (t_current) {
        job.task_name = t_current->name();
        job.log_context = t_current->log_context();
    }
    l.pool.submit(std::move(job));
}

void external_begin() noexcept {
    if (t_loop) ++t_loop->external;
}
void external_end() noexcept {
    if (t_loop) --t_loop->external;
}

std::optional<std::chrono::steady_clock::time_point> auto_deadline() {
    if (!t_auto_active) return std::nullopt;
    return t_auto_deadline;
}

void check_may_block() {
    if (t_loop)
        throw AsyncError("waiting on a ThreadFuture on the core loop thread would block it forever");
}

void throw_future_timeout(double seconds) {
    throw TimeoutError(fmt::format("no result within {:.3f} seconds", seconds));
}

}  // namespace detail

void start(LoopOptions options) {
    auto& g = global();
    std::unique_lock lock(g.mutex);
    if (g.loop || g.starting) throw AsyncError("coreloop has already been set");
    // The join happens with the mutex released, since the old thread may still need it, and the
    // state is checked again because another caller may have started a loop meanwhile.
    if (g.thread.joinable()) {
        // The thread of a loop closed earlier may still be on its way out.
        std::thread old = std::move(g.thread);
        lock.unlock();
        old.join();
        lock.lock();
        if (g.loop || g.starting) throw AsyncError("coreloop has already been set");
    }
    g.starting = true;
    // The new thread writes these locals by reference. start() does not return before init_done is
    // set, and the thread does not touch them afterwards.
    std::exception_ptr init_error;
    bool init_done = false;
    g.thread = std::thread([&g, &init_error, &init_done, options = std::move(options)]() mutable {
        log::set_thread_name("CoreLoopThread");
        try {
            init(std::move(options));
        } catch (...) {
            std::lock_guard l(g.mutex);
            init_error = std::current_exception();
            init_done = true;
            g.cond.notify_all();
            return;
        }
        {
            std::lock_guard l(g.mutex);
            init_done = true;
        }
        g.cond.notify_all();
        try {
            run_loop();
        } catch (...) {
            log::error_exc(std::current_exception(), "The core loop failed");
        }
        close();
    });
    // Waiting also releases the mutex, which init() on the new thread needs to get on.
    g.cond.wait(lock, [&] { return init_done; });
    g.starting = false;
    if (init_error) {
        // A failed thread is joined here and taken out of the global state, so a later start()
        // begins afresh.
        std::thread failed = std::move(g.thread);
        lock.unlock();
        failed.join();
        std::rethrow_exception(init_error);
    }
}

// Makes the calling thread the loop thread. t_loop is set before the queued tasks are started
// because start_task() looks it up; their bodies run later, in run_loop().
void init(LoopOptions options) {
    auto& g = global();
    {
        std::lock_guard lock(g.mutex);
        if (g.loop) throw AsyncError("coreloop has already been set");
        auto* l = new Loop(std::move(options));
        t_loop = l;
        g.loop = l;
        g.accepting = true;
        log::set_context_hook(&context_hook);
        // Under the same lock that send() takes: nothing sent earlier is lost or overtaken.
        auto queued = std::move(g.queued);
        g.queued.clear();
        for (auto& task : queued) detail::start_task(task.state().get());
    }
    g.cond.notify_all();
}

void run_loop() {
    Loop& l = loop_here("run_loop");
    try {
        l.run_until_stopped();
    } catch (...) {
        log::error_exc(std::current_exception(), "The core loop failed");
    }
    // Set before the cancelling, so a task started by another one's clean-up begins cancelled too.
    l.stopping = true;
    l.cancel_all();
    l.drain();
}

void close() {
    auto& g = global();
    Loop* l = &loop_here("close");
    {
        std::lock_guard lock(g.mutex);
        // Once this is set under the lock, submit() and send() post nothing more to this loop;
        // what they posted earlier is already in ctx for drain() to run.
        g.accepting = false;
    }
    l->stopping = true;
    // Hand-offs that got in before the door closed run now, so their futures resolve (their
    // tasks start cancelled).
    l->cancel_all();
    l->drain();
    l->destroy_stuck();
    l->ready.clear();
    // Joins the workers, whose last completions land in ctx. The poll below runs them, and
    // whatever they make ready is then discarded.
    l->pool.shutdown();
    l->ctx.poll();
    l->ready.clear();
    l->timers.clear();
    l->guard.reset();
    delete l;
    t_loop = nullptr;
    {
        std::lock_guard lock(g.mutex);
        // Cleared only after the loop is deleted, so a stop() woken by the notification knows that
        // closing is complete.
        g.loop = nullptr;
    }
    g.cond.notify_all();
}

void stop() {
    if (t_loop) throw AsyncError("stop was called on the core loop thread; it would wait forever");
    auto& g = global();
    std::unique_lock lock(g.mutex);
    if (g.loop) {
        if (g.accepting) {
            Loop* l = g.loop;
            // The flag is a plain bool, so it is set on the loop thread; the post also wakes a
            // loop blocked in idle_wait(). If closing has already begun, only the wait below is
            // needed.
            asio::post(l->ctx, [l] { l->stop_requested = true; });
        }
        g.cond.wait(lock, [&] { return g.loop == nullptr; });
    }
    // Not joinable when the loop ran on a caller's own thread through init() and run_loop(), or
    // when another stop() has taken the thread.
    std::thread t = std::move(g.thread);
    lock.unlock();
    if (t.joinable()) t.join();
}

bool is_inside() noexcept { return t_loop != nullptr; }

void set_debug(bool enabled) { loop_here("set_debug").options.debug = enabled; }

void wait_for_set_loop() {
    auto& g = global();
    std::unique_lock lock(g.mutex);
    g.cond.wait(lock, [&] { return g.loop != nullptr; });
}

Clock& clock() { return *loop_here("clock").clock; }
TimePoint now() { return loop_here("now").clock->now(); }
boost::asio::io_context& io_context() { return loop_here("io_context").ctx; }

// Unlike send(), which queues its task for the next loop, this throws when no loop accepts the
// callback.
void post(std::function<void()> fn) {
    if (!detail::submit(std::move(fn))) throw LoopNotRunning();
}

void call_soon(std::function<void()> fn) {
    loop_here("call_soon").ready.push_back({nullptr, std::move(fn)});
}

// The returned id is the key in the map. A time already past is allowed: the callback then fires
// in the next round of timers, not inside this call.
TimerId add_timer(TimePoint when, std::function<void()> fn) {
    Loop& l = loop_here("add_timer");
    TimerId id{when, ++l.timer_seq};
    l.timers.emplace(std::make_pair(id.when, id.seq), std::move(fn));
    return id;
}

// Does nothing for an empty id, for a timer that has already fired, or off the loop thread.
void cancel_timer(TimerId id) {
    if (!t_loop || !id) return;
    t_loop->timers.erase(std::make_pair(id.when, id.seq));
}

void set_exception_handler(ExceptionHandler handler) {
    auto& g = global();
    std::lock_guard lock(g.handler_mutex);
    g.handler = std::move(handler);
}

void report_exception(const ExceptionReport& report) {
    auto& g = global();
    ExceptionHandler handler;
    {
        std::lock_guard lock(g.handler_mutex);
        // Copied so that the handler runs without the lock and may itself install another one.
        handler = g.handler;
    }
    if (handler) return handler(report);
    log::Record r;
    r.level = log::Level::ERROR;
    r.message = report.message;
    r.task_name = report.task_name;
    r.file = report.where.file_name();
    r.function = report.where.function_name();
    r.line = static_cast<int>(report.where.line());
    r.exc_text = exception_text(report.error);
    log::write(std::move(r));
}

void send(Task<void> task, std::source_location where) {
    auto state = task.state();
    if (!state->started()) state->set_where(where);
    if (t_loop) {
        if (!state->started()) detail::start_task(state.get());
        return;
    }
    auto& g = global();
    std::lock_guard lock(g.mutex);
    if (!g.loop || !g.accepting) {
        // Kept until the next init(), which also covers a task sent while the current loop is
        // closing.
        g.queued.push_back(std::move(task));
        return;
    }
    asio::post(g.loop->ctx, [task = std::move(task)] {
        // Asked again on the loop thread, since the task may have been started between the post
        // and this call.
        if (!task.state()->started()) detail::start_task(task.state().get());
    });
}

// Shared by the FdWait and the pending handler, so it outlives whichever goes first. The
// descriptor belongs to the caller: release() gives it back without closing it.
struct FdWait::Impl {
    Impl(asio::io_context& ctx, int fd) : sd(ctx, fd) {}
    ~Impl() {
        boost::system::error_code ignored;
        if (sd.is_open()) sd.release();
    }
    asio::posix::stream_descriptor sd;
    Waiter* waiter = nullptr;
    boost::system::error_code ec;
};

FdWait::~FdWait() { release(); }

// A non-null waiter means the wait is pending. Clearing it first makes a second call do nothing
// and keeps external_end() to one call per wait.
void FdWait::release() {
    if (impl_ && impl_->waiter) {
        impl_->waiter = nullptr;
        // Deregisters the descriptor now, while it is surely still open; the pending handler
        // then runs as aborted and finds nobody waiting.
        impl_->sd.release();
        detail::external_end();
    }
}

bool FdWait::await_suspend(std::coroutine_handle<>) {
    auto impl = std::make_shared<Impl>(io_context(), fd_);
    if (!waiter_.arm([this] {
            release();
            waiter_.wake_cancelled();
        })) {
        // When arm() refuses, returning false continues the coroutine at once, and await_resume()
        // begins with the waiter's check().
        impl->sd.release();
        return false;
    }
    impl_ = std::move(impl);
    impl_->waiter = &waiter_;
    detail::external_begin();
    impl_->sd.async_wait(write_ ? asio::posix::stream_descriptor::wait_write
                                : asio::posix::stream_descriptor::wait_read,
                         [impl = impl_](const boost::system::error_code& ec) {
                             if (!impl->waiter) return;
                             Waiter* w = impl->waiter;
                             impl->waiter = nullptr;
                             impl->ec = ec;
                             impl->sd.release();
                             detail::external_end();
                             // Comes last, when the descriptor is released and the external count
                             // is settled.
                             w->wake();
                         });
    return true;
}

void FdWait::await_resume() {
    waiter_.check();
    // impl_ is null when the wait was never armed.
    if (impl_ && impl_->ec)
        throw std::system_error(impl_->ec.value(), std::system_category(),
                                fmt::format("waiting on descriptor {}", fd_));
}

// Sets a real-time deadline for this thread and remembers the previous one, so scopes nest: with
// 10 seconds outside and 2 inside, the inner deadline holds until its scope ends. An inner
// deadline replaces the outer one even if it is later.
AutoResult::AutoResult(double timeout_seconds)
    : prev_active_(t_auto_active), prev_deadline_(t_auto_deadline) {
    t_auto_active = true;
    t_auto_deadline = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(timeout_seconds));
}

// Scopes must end in reverse order on the thread that made them, or a wrong deadline is restored.
AutoResult::~AutoResult() {
    t_auto_active = prev_active_;
    t_auto_deadline = prev_deadline_;
}

}  // namespace orvane::async
