#pragma once
// A move-only void() callable: worker jobs own what they capture (unique_ptr, open files), which
// std::function, requiring copies, cannot hold.

#include <memory>
#include <utility>

namespace orvane::async::detail {

class UniqueFunction {
public:
    UniqueFunction() = default;
    template <class F>
    UniqueFunction(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}  // NOLINT

    explicit operator bool() const { return impl_ != nullptr; }
    void operator()() { impl_->call(); }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void call() = 0;
    };
    template <class F>
    struct Impl final : Base {
        explicit Impl(F f) : f(std::move(f)) {}
        void call() override { f(); }
        F f;
    };
    std::unique_ptr<Base> impl_;
};

}  // namespace orvane::async::detail
