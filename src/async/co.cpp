#include "async/co.h"

#include <array>
#include <cstddef>
#include <new>
#include <vector>

namespace orvane::async::detail {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Under the sanitizers every frame gets fresh memory, so a use after the end of a coroutine is
// still caught.
constexpr bool RECYCLE = false;
#else
constexpr bool RECYCLE = true;
#endif

// Lazy frames are made and freed at every await, nearly always in the same few sizes: each
// thread keeps a short list of freed frames per 64-byte size class and hands them out again.
constexpr std::size_t GRAIN = 64;
constexpr std::size_t CLASSES = 16;  // frames up to 1 KiB; larger ones go to the heap
constexpr std::size_t KEEP = 64;     // frames kept per class

struct FramePool {
    std::array<std::vector<void*>, CLASSES> free;
    FramePool() {
        for (auto& list : free) list.reserve(KEEP);
    }
    ~FramePool() {
        for (auto& list : free)
            for (void* p : list) ::operator delete(p);
    }
};

thread_local FramePool t_pool;

std::size_t size_class(std::size_t n) { return (n + GRAIN - 1) / GRAIN; }

}  // namespace

void* co_frame_alloc(std::size_t n) {
    if constexpr (RECYCLE) {
        std::size_t c = size_class(n);
        if (c < CLASSES) {
            auto& list = t_pool.free[c];
            if (!list.empty()) {
                void* p = list.back();
                list.pop_back();
                return p;
            }
            return ::operator new(c * GRAIN);
        }
    }
    return ::operator new(n);
}

void co_frame_free(void* p, std::size_t n) noexcept {
    if constexpr (RECYCLE) {
        std::size_t c = size_class(n);
        if (c < CLASSES) {
            auto& list = t_pool.free[c];
            if (list.size() < KEEP) {
                list.push_back(p);  // never reallocates: reserved up to KEEP
                return;
            }
        }
    }
    ::operator delete(p);
}

}  // namespace orvane::async::detail
