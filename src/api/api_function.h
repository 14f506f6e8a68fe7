#pragma once
// ApiFunction<R(A...)>: a named slot through which user interfaces reach the core. A module
// declares the slot with its signature; whoever can answer provides the implementation at run
// time, often after the first callers have arrived: they simply wait for it.
//
//   inline ApiFunction<bool()> get_paused{"appapi.get_paused"};            // in appapi.h
//
//   appapi::get_paused.provide([weak = weak_from_this()]() -> Task<bool> { // coroutine: the loop
//       return paused_of(weak);                                            // (a free coroutine)
//   });
//   desktopapi::open_url.provide([](std::string url) { xdg_open(url); });   // plain: worker pool
//
//   bool p = co_await appapi::get_paused();                   // on the loop
//   bool p = appapi::get_paused.call(5s);                     // another thread, with a deadline
//   auto f = appapi::get_paused.submit();                     // another thread, a ThreadFuture
//
// Only the first provider counts. A provider captures shared_ptr or weak_ptr, never a raw this:
// the slot outlives every object of the core. The slot's state is touched on the loop only (the
// hand-over of a provider is sent there), so it needs no lock.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "async/control_flow.h"
#include "async/coreloop.h"
#include "async/sync_primitives.h"
#include "async/task.h"
#include "async/thread_future.h"
#include "utils/errors.h"

namespace orvane::api {

// A call that could not reach its implementation: no loop, the loop stopped, or the deadline of a
// caller off the loop ran out first.
class ApiUnavailable : public orvane::Error {
public:
    using orvane::Error::Error;
};

class ApiTimeout : public ApiUnavailable {
public:
    using ApiUnavailable::ApiUnavailable;
};

using Seconds = std::chrono::duration<double>;

// The part of a slot that does not depend on its signature: its name and the registry entry.
class ApiSlot {
public:
    ApiSlot(const ApiSlot&) = delete;
    ApiSlot& operator=(const ApiSlot&) = delete;

    // "<module>.<function>", e.g. "appapi.get_paused".
    const std::string& name() const { return name_; }
    // Whether a provider has reached the slot on the loop (any thread).
    virtual bool provided() const = 0;

protected:
    explicit ApiSlot(std::string name);
    virtual ~ApiSlot();

private:
    friend void reset_slots_for_testing();
    // Forgets the provider and every waiter's state; only with no loop running.
    virtual void reset() = 0;
    std::string name_;
};

// The registry of declared slots (filled as the modules' slots are constructed).
const ApiSlot* find_slot(std::string_view name);
std::vector<const ApiSlot*> all_slots();

// Cancels a task handed to the loop with run(), from another thread. Unlike cancelling its
// ThreadFuture, this also reaches a task whose start the loop has not yet run: the request is
// queued behind the start.
void cancel_on_loop(async::TaskRef task);

// Tests only, with no loop running: every slot forgets its provider, so one process can run
// several cases that each provide their own.
void reset_slots_for_testing();

namespace detail {
[[noreturn]] void throw_no_answer(const std::string& name, bool provided, Seconds timeout);
[[noreturn]] void throw_cancelled(const std::string& name);
[[noreturn]] void throw_no_loop(const std::string& name);
void log_ignored_provider(const std::string& name);

template <class T>
struct is_task : std::false_type {};
template <class T>
struct is_task<async::Task<T>> : std::true_type {};
}  // namespace detail

template <class Sig>
class ApiFunction;

template <class R, class... A>
class ApiFunction<R(A...)> final : public ApiSlot {
    static_assert((!std::is_reference_v<A> && ...),
                  "API arguments are passed by value: the call outlives the caller's frame");

public:
    using Coroutine = std::function<async::Task<R>(A...)>;
    using Plain = std::function<R(A...)>;

    explicit ApiFunction(std::string name) : ApiSlot(std::move(name)) { reset(); }

    // Hands the implementation to the slot from any thread, also before the loop exists. A
    // callable returning Task<R> runs on the loop; any other runs on the worker pool. Returns
    // the implementation unchanged.
    template <class F>
    F provide(F impl) const {
        using Out = std::invoke_result_t<F&, A...>;
        Impl wrapped;
        if constexpr (detail::is_task<Out>::value) {
            static_assert(std::is_same_v<Out, async::Task<R>>, "the coroutine's result type differs");
            wrapped.coroutine = impl;
        } else {
            static_assert(std::is_void_v<R> || std::is_convertible_v<Out, R>,
                          "the implementation's result type differs");
            wrapped.plain = impl;
        }
        async::send(install(state_, std::move(wrapped)));
        return impl;
    }

    bool provided() const override { return state_->provided.load(); }

    // On the loop: waits for a provider, then for the implementation's result.
    async::Task<R> operator()(A... args) const { return invoke(state_, std::move(args)...); }

    // From another thread: the call handed to the loop. The future resolves as Cancelled when
    // the loop stops first. Throws ApiUnavailable when there is no loop.
    async::ThreadFuture<R> submit(A... args) const {
        try {
            return async::run(invoke(state_, std::move(args)...));
        } catch (const async::LoopNotRunning&) {
            detail::throw_no_loop(name());
        }
    }

    // From another thread: the result within the deadline. ApiTimeout when it runs out (the
    // call is cancelled), ApiUnavailable when the loop stops first; the implementation's own
    // errors pass through.
    R call(Seconds timeout, A... args) const {
        auto task = invoke(state_, std::move(args)...);
        async::TaskRef ref = task.ref();
        async::ThreadFuture<R> future;
        try {
            future = async::run(std::move(task));
        } catch (const async::LoopNotRunning&) {
            detail::throw_no_loop(name());
        }
        if (!future.wait_for(timeout)) {
            cancel_on_loop(std::move(ref));
            detail::throw_no_answer(name(), provided(), timeout);
        }
        try {
            return future.get();
        } catch (const async::Cancelled&) {
            detail::throw_cancelled(name());
        }
    }

private:
    struct Impl {
        Coroutine coroutine;
        Plain plain;
    };
    struct State {
        std::string name;
        std::optional<Impl> impl;
        async::Event ready;
        std::atomic<bool> provided{false};
    };

    void reset() override {
        state_ = std::make_shared<State>();
        state_->name = name();
    }

    static async::Task<void> install(std::shared_ptr<State> s, Impl impl) {
        if (s->impl) {
            detail::log_ignored_provider(s->name);
            co_return;
        }
        s->impl = std::move(impl);
        s->provided.store(true);
        s->ready.set();
    }

    static async::Task<R> invoke(std::shared_ptr<State> s, A... args) {
        if (!s->impl) co_await s->ready.wait();
        Impl impl = *s->impl;
        if (impl.coroutine) {
            auto task = impl.coroutine(std::move(args)...);
            if constexpr (std::is_void_v<R>) {
                co_await std::move(task);
                co_return;
            } else {
                co_return co_await std::move(task);
            }
        }
        auto job = [fn = std::move(impl.plain), tup = std::make_tuple(std::move(args)...)]() mutable -> R {
            return std::apply(fn, std::move(tup));
        };
        if constexpr (std::is_void_v<R>) {
            co_await async::exec(std::move(job));
        } else {
            co_return co_await async::exec(std::move(job));
        }
    }

    std::shared_ptr<State> state_;
};

}  // namespace orvane::api
