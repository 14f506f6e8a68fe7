/*
 * Tells a time-out from other errors by rethrowing it and seeing which catch clause takes it; null
 * gives false.
 */
#include "net/errors.h"
#include "sync/framework/work.h"

namespace orvane::sync {

bool is_network_timeout(std::exception_ptr error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const net::TimedOutError&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace orvane::sync
