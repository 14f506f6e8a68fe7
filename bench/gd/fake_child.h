#pragma once
// The Drive fake in a child process forked before anything starts threads, so that neither its
// CPU nor its memory (the tree, the change log, the request journal) counts as the client's.

#include <sys/types.h>

#include <functional>
#include <string>

#include "fakecloud/core/server.h"

namespace orvane::bench {

struct FakeChild {
    pid_t pid = -1;
    int keep_alive_fd = -1;  // the child stops when this closes (also when we die)
    fakecloud::Json info;    // what the child reported: endpoints, account, tokens, seeded items
};

// Forks; the child starts a fake with one Drive account for "ann@example.com", logs it in, lets
// `seed` fill the account and add to the report (it gets the report with "endpoints",
// "account_id", "refresh" and "access" already set), then serves until keep_alive_fd closes.
FakeChild start_fake_child(
    std::function<void(fakecloud::FakeCloud&, const std::string& account_id, fakecloud::Json& info)>
        seed);

// Closes the keep-alive pipe and reaps the child.
void stop_fake_child(FakeChild& child);

}  // namespace orvane::bench
