/*
 * Forks a process that runs the fake cloud and passes its connection details back to the parent.
 * Two pipes join them: the child writes one line of JSON to the first and closes it, and the
 * parent reads to end of file before parsing. The second carries no data; its end of file tells
 * the child to stop. Each process closes the pipe ends it does not use, since a spare write end
 * would keep a reader waiting forever.
 */
#include "fake_child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <stdexcept>

#include "fakecloud/gd/gd_provider.h"

namespace orvane::bench {

namespace fc = orvane::fakecloud;

namespace {

// Leaves only through _exit, so the exit handlers and static objects copied from the parent by the
// fork do not run here.
[[noreturn]] void run_child(
    int report_fd, int keep_alive_fd,
    const std::function<void(fc::FakeCloud&, const std::string&, fc::Json&)>& seed) {
    fc::FakeCloud cloud;
    cloud.start();
    fc::Json account = cloud.create_account("gd", "ann@example.com", "Ann Example");
    std::string id = account["id"];
    fc::TokenResult tokens;
    {
        // The server is already running, so its shared state is used under its mutex.
        std::lock_guard lock(cloud.state().mutex);
        tokens = cloud.state().oauth.exchange_code(account["login_code"].get<std::string>(),
                                                   fc::gd::CLIENT_ID, fc::gd::CLIENT_SECRET,
                                                   std::nullopt, std::nullopt, cloud.state().now());
    }
    fc::Json info = {{"endpoints", cloud.endpoints()},
                     {"account_id", id},
                     {"refresh", tokens.refresh_token},
                     {"access", tokens.access_token}};
    seed(cloud, id, info);
    std::string text = info.dump() + "\n";
    // A pipe may accept only part of the text, so the loop continues from the bytes already
    // written.
    for (size_t done = 0; done < text.size();) {
        ssize_t n = ::write(report_fd, text.data() + done, text.size() - done);
        if (n <= 0) _exit(1);
        done += static_cast<size_t>(n);
    }
    ::close(report_fd);
    char c;
    while (::read(keep_alive_fd, &c, 1) > 0) {
    }
    cloud.stop();
    _exit(0);
}

}  // namespace

FakeChild start_fake_child(
    std::function<void(fc::FakeCloud&, const std::string&, fc::Json&)> seed) {
    int report[2], keep[2];
    if (::pipe(report) != 0 || ::pipe(keep) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(report[0]);
        ::close(keep[1]);
        run_child(report[1], keep[0], seed);
    }
    ::close(report[1]);
    ::close(keep[0]);
    std::string text;
    char buf[4096];
    while (true) {
        ssize_t n = ::read(report[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(report[0]);
    FakeChild child;
    child.pid = pid;
    child.keep_alive_fd = keep[1];
    child.info = fc::Json::parse(text);
    return child;
}

// The pipe must close before waitpid, because the child serves until then. Resetting both fields
// makes a second call harmless.
void stop_fake_child(FakeChild& child) {
    if (child.keep_alive_fd >= 0) ::close(child.keep_alive_fd);
    child.keep_alive_fd = -1;
    if (child.pid > 0) {
        int status = 0;
        waitpid(child.pid, &status, 0);
    }
    child.pid = -1;
}

}  // namespace orvane::bench
