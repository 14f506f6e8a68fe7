/*
 * Holds a database open in this process and starts the probe program on the same file, which must
 * report the lock after a wait. When the database has closed, the probe must get in. The probe's
 * exit status and its one line of output carry the result back.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "test_dbs.h"

namespace orvane::db {
namespace {

using testing::make_nodes_db;
using testing::TempDir;

// The -1 values remain when the probe did not exit normally or printed nothing that could be
// split.
struct ProbeResult {
    int exit_code = -1;
    long long elapsed_ms = -1;
    std::string outcome;
};

// Runs the probe executable: another process opening the file as the daemon would.
ProbeResult probe(const std::string& path) {
    std::string command = std::string(DB_LOCK_PROBE) + " '" + path + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) throw std::runtime_error("popen failed");
    char buf[512] = {};
    std::string out;
    while (std::fgets(buf, sizeof buf, pipe.get())) out += buf;
    // Releasing the pointer first keeps its deleter from closing the pipe a second time. The
    // explicit call is needed for the exit status.
    int status = ::pclose(pipe.release());
    ProbeResult r;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    auto space = out.find(' ');
    if (space != std::string::npos) {
        // A line such as "2003 locked: x" gives 2003 and "locked: x".
        r.elapsed_ms = std::stoll(out.substr(0, space));
        r.outcome = out.substr(space + 1);
        if (!r.outcome.empty() && r.outcome.back() == '\n') r.outcome.pop_back();
    }
    return r;
}

TEST(Lock, ASecondProcessIsRefusedAfterTheBusyWait) {
    TempDir dir;
    std::string path = dir.file("locked.db");
    {
        auto db = make_nodes_db(path);
        auto r = probe(path);
        EXPECT_EQ(r.exit_code, 1) << r.outcome;
        EXPECT_EQ(r.outcome, "locked: The database file is currently locked (ProbeDB).");
        // The lower bound shows that the probe kept waiting for the lock and did not give up at
        // once.
        EXPECT_GE(r.elapsed_ms, 1800);
        EXPECT_LT(r.elapsed_ms, 10000);
    }
    // Closed: the lock is gone.
    auto r = probe(path);
    EXPECT_EQ(r.exit_code, 0) << r.outcome;
    EXPECT_EQ(r.outcome, "opened");
}

}  // namespace
}  // namespace orvane::db
