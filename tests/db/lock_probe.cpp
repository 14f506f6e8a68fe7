// Opens a database file the way the daemon does and prints what happened, for the lock test.
#include <chrono>
#include <cstdio>

#include "db/db.h"

namespace {
// Declares no tables. Its name ends up in the error text, where the lock test expects "(ProbeDB)".
class ProbeDB : public orvane::db::SqliteDB {
public:
    static inline const orvane::db::DBClass CLASS{"ProbeDB", 1, {}};
    explicit ProbeDB(std::string path) : SqliteDB(CLASS, std::move(path)) {}
};
}  // namespace

// The exit status is 0 when the file opened, 1 when it was locked, 2 for wrong usage and 3 for any
// other error.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: db_lock_probe <database file>\n");
        return 2;
    }
    auto start = std::chrono::steady_clock::now();
    int status = 0;
    std::string outcome = "opened";
    try {
        // The database closes again at the end of the try block, so the probe holds no lock while
        // it prints.
        ProbeDB db(argv[1]);
    } catch (const orvane::db::DBLockedError& e) {
        outcome = std::string("locked: ") + e.what();
        status = 1;
    } catch (const std::exception& e) {
        outcome = std::string("error: ") + e.what();
        status = 3;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // The time comes first because the outcome contains spaces itself: the reader splits at the
    // first one.
    std::printf("%lld %s\n", static_cast<long long>(ms), outcome.c_str());
    return status;
}
