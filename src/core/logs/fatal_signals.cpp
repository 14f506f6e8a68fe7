#include "core/logs/fatal_signals.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace orvane::core {

namespace {

// Everything below runs inside a signal handler: only async-signal-safe calls (write, open,
// read, getdents64, tgkill, nanosleep, sigaction, backtrace_symbols_fd once loaded).

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int MAX_FRAMES = 64;

struct sigaction g_previous[sizeof FATAL_SIGNALS / sizeof FATAL_SIGNALS[0]];
std::atomic<bool> g_handling{false};
std::atomic<pid_t> g_dump_target{0};
std::atomic<bool> g_dump_done{false};
int g_dump_signal = 0;

void put(const char* text) {
    std::size_t n = std::strlen(text);
    while (n > 0) {
        ssize_t w = ::write(STDERR_FILENO, text, n);
        if (w <= 0) return;
        text += w;
        n -= static_cast<std::size_t>(w);
    }
}

void put_number(long value) {
    char buf[24];
    int i = sizeof buf - 1;
    buf[i] = '\0';
    bool negative = value < 0;
    unsigned long v = negative ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        buf[--i] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && i > 1);
    if (negative) buf[--i] = '-';
    put(buf + i);
}

pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// "Thread 1234 (CoreLoopThread)" from /proc/self/task/<tid>/comm.
void put_thread_header(pid_t tid, const char* suffix) {
    char path[64] = "/proc/self/task/";
    char digits[24];
    int i = sizeof digits - 1;
    digits[i] = '\0';
    long v = tid;
    do {
        digits[--i] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && i > 0);
    std::strcat(path, digits + i);
    std::strcat(path, "/comm");
    char name[32] = {};
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = ::read(fd, name, sizeof name - 1);
        ::close(fd);
        if (n > 0) name[n] = '\0';
        for (char& c : name)
            if (c == '\n') c = '\0';
    }
    put("\nThread ");
    put_number(tid);
    put(" (");
    put(name[0] ? name : "?");
    put(")");
    put(suffix);
    put(", most recent call first:\n");
}

void put_stack() {
    void* frames[MAX_FRAMES];
    int n = ::backtrace(frames, MAX_FRAMES);
    ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

void on_dump_request(int, siginfo_t*, void*) {
    int saved = errno;
    if (g_dump_target.load() == current_tid()) {
        put_thread_header(current_tid(), "");
        put_stack();
        g_dump_done.store(true);
    }
    errno = saved;
}

// Asks one other thread to write its own stack, and waits for it a short while: a thread that
// cannot answer (blocked signals, itself stuck) must not keep the process from dying.
void dump_other(pid_t tid) {
    g_dump_done.store(false);
    g_dump_target.store(tid);
    if (::syscall(SYS_tgkill, ::getpid(), tid, g_dump_signal) != 0) return;
    struct timespec step{0, 1000000};
    for (int i = 0; i < 500 && !g_dump_done.load(); ++i) ::nanosleep(&step, nullptr);
    g_dump_target.store(0);
}

struct LinuxDirent64 {
    std::uint64_t d_ino;
    std::int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

void dump_other_threads(pid_t self) {
    int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    alignas(8) char buf[4096];
    for (;;) {
        long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            auto* entry = reinterpret_cast<LinuxDirent64*>(buf + off);
            off += entry->d_reclen;
            long tid = 0;
            bool digits = entry->d_name[0] != '\0';
            for (const char* p = entry->d_name; *p; ++p) {
                if (*p < '0' || *p > '9') {
                    digits = false;
                    break;
                }
                tid = tid * 10 + (*p - '0');
            }
            if (digits && tid != self) dump_other(static_cast<pid_t>(tid));
        }
    }
    ::close(dir);
}

void on_fatal_signal(int sig, siginfo_t*, void*) {
    std::size_t index = 0;
    while (index < std::size(FATAL_SIGNALS) && FATAL_SIGNALS[index] != sig) ++index;
    // A second fault while reporting (in another thread, or in the report itself) goes straight
    // to the previous disposition.
    if (!g_handling.exchange(true)) {
        put("Fatal signal ");
        put_number(sig);
        put(" (");
        put(sigabbrev_np(sig) ? sigabbrev_np(sig) : "?");
        put(")\n");
        pid_t self = current_tid();
        put_thread_header(self, " [the failing thread]");
        put_stack();
        dump_other_threads(self);
        put("\n");
    }
    if (index < std::size(FATAL_SIGNALS)) ::sigaction(sig, &g_previous[index], nullptr);
    else ::signal(sig, SIG_DFL);
    ::raise(sig);
}

}  // namespace

void install_fatal_signal_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        // backtrace loads its unwinder on first use, which allocates: never in the handler.
        void* warm[2];
        ::backtrace(warm, 2);
        g_dump_signal = SIGRTMAX - 3;
        struct sigaction dump{};
        dump.sa_sigaction = &on_dump_request;
        dump.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
        sigemptyset(&dump.sa_mask);
        ::sigaction(g_dump_signal, &dump, nullptr);

        // A stack overflow needs another stack to report on. A thread that has one already (a
        // sanitizer gives each thread its own and unmaps it when the thread ends) keeps it; ours
        // is mapped, not static, so whoever ends the thread may unmap it the same way.
        stack_t current{};
        if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
            constexpr std::size_t ALT_STACK_SIZE = 64 * 1024;
            void* alt_stack = ::mmap(nullptr, ALT_STACK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (alt_stack != MAP_FAILED) {
                stack_t ss{};
                ss.ss_sp = alt_stack;
                ss.ss_size = ALT_STACK_SIZE;
                ::sigaltstack(&ss, nullptr);
            }
        }

        struct sigaction fatal{};
        fatal.sa_sigaction = &on_fatal_signal;
        fatal.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        sigemptyset(&fatal.sa_mask);
        for (std::size_t i = 0; i < std::size(FATAL_SIGNALS); ++i)
            ::sigaction(FATAL_SIGNALS[i], &fatal, &g_previous[i]);
    });
}

}  // namespace orvane::core
