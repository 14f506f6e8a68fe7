/*
 * Checks how a provider's failed response becomes a typed C++ error. An ErrorClass maps reason
 * texts and status codes to error types and passes what it does not know to its parent, ending at
 * the shared base. The built error keeps its code, reason and message, and composes its text from
 * them. It can then be raised or cloned through a base pointer without losing its type. The
 * reading of Retry-After values is covered as well.
 */
#include <gtest/gtest.h>

#include "sync/cloud/errors.h"

namespace orvane::cloud {
namespace {

// The first name becomes an error type derived from the second, which is why a handler for
// RateLimitExceeded also catches TestUserRateLimit.
ORVANE_CLOUD_ERROR(TestUserRateLimit, RateLimitExceeded)
ORVANE_CLOUD_ERROR(TestQuota, StorageQuotaExceeded)

// A provider's error class as a provider module declares it.
class TestErrorClass : public ErrorClass {
public:
    TestErrorClass() : ErrorClass("TestError", ErrorClass::base()) {
        // An int binds a status and a string binds a reason. TestQuota has a reason only, so no
        // status alone leads to it.
        kind<TestUserRateLimit>(429);
        kind<TestUserRateLimit>(std::string("userRateLimitExceeded"));
        kind<TestQuota>(std::string("storageQuotaExceeded"));
    }
};

template <class E>
bool is(const Error& e) {
    // True for derived types too, so passing a family such as ClientError asks whether the error
    // belongs to it.
    return dynamic_cast<const E*>(&e) != nullptr;
}

TEST(CloudErrors, BuildsByStatus) {
    const auto& base = ErrorClass::base();
    EXPECT_TRUE(is<BadRequest>(*base.build(400, {}, {})));
    EXPECT_TRUE(is<AuthError>(*base.build(401, {}, {})));
    EXPECT_TRUE(is<InsufficientPermissions>(*base.build(403, {}, {})));
    EXPECT_TRUE(is<NotFound>(*base.build(404, {}, {})));
    EXPECT_TRUE(is<RangeNotSatisfiable>(*base.build(416, {}, {})));
    EXPECT_TRUE(is<InternalServerError>(*base.build(500, {}, {})));
    EXPECT_TRUE(is<ServiceUnavailableError>(*base.build(503, {}, {})));
    // A status without a binding falls back by its range: 418 is a client error and 599 a server
    // error. No status at all counts as a server error.
    EXPECT_TRUE(is<MiscClientError>(*base.build(418, {}, {})));
    EXPECT_TRUE(is<MiscClientError>(*base.build(429, {}, {})));  // bound only by providers
    EXPECT_TRUE(is<MiscServerError>(*base.build(599, {}, {})));
    EXPECT_TRUE(is<MiscServerError>(*base.build(std::nullopt, {}, {})));
    EXPECT_TRUE(is<ClientError>(*base.build(404, {}, {})));
    EXPECT_TRUE(is<ServerError>(*base.build(502, {}, {})));
}

// The parts are joined by ": " in the order code, reason, message, and absent or empty ones are
// left out. With the code alone the text becomes "error code 404".
TEST(CloudErrors, ComposesMessages) {
    struct Case {
        std::optional<int> code;
        std::optional<std::string> reason, message;
        const char* text;
    } cases[] = {
        {404, "notFound", "File not found: x", "404: notFound: File not found: x"},
        {404, "notFound", std::nullopt, "404: notFound"},
        {404, std::nullopt, "File not found", "404: File not found"},
        {404, std::nullopt, std::nullopt, "error code 404"},
        {500, std::string(), std::string(), "error code 500"},
    };
    for (const auto& c : cases) {
        auto e = ErrorClass::base().build(c.code, c.reason, c.message);
        EXPECT_STREQ(e->what(), c.text);
        EXPECT_EQ(e->code, c.code);
        // The reason is kept as it was given: an empty text stays an empty text and does not turn
        // into nullopt, though both read the same in the message.
        EXPECT_EQ(e->reason, c.reason);
    }
}

TEST(CloudErrors, BaseResponseParserTakesTheBodyAsMessage) {
    auto e = ErrorClass::base().from_response(418, "text/plain", "I'm a teapot");
    EXPECT_TRUE(is<MiscClientError>(*e));
    EXPECT_STREQ(e->what(), "418: I'm a teapot");
    EXPECT_EQ(e->message, "I'm a teapot");
    EXPECT_FALSE(e->reason);
}

TEST(CloudErrors, ProviderBindingsStayWithTheProvider) {
    TestErrorClass provider;
    // Reason first, then status.
    EXPECT_TRUE(is<TestUserRateLimit>(*provider.build(403, "userRateLimitExceeded", {})));
    EXPECT_TRUE(is<TestQuota>(*provider.build(403, "storageQuotaExceeded", {})));
    // An unknown reason is not an error in itself; the lookup goes on by status and finds the
    // base's binding for 403.
    EXPECT_TRUE(is<InsufficientPermissions>(*provider.build(403, "somethingElse", {})));
    EXPECT_TRUE(is<TestUserRateLimit>(*provider.build(429, {}, {})));
    // Inherited from the base.
    EXPECT_TRUE(is<NotFound>(*provider.build(404, {}, {})));
    // The base never sees a provider's bindings.
    EXPECT_TRUE(is<InsufficientPermissions>(*ErrorClass::base().build(403, "userRateLimitExceeded", {})));
    EXPECT_TRUE(is<MiscClientError>(*ErrorClass::base().build(429, {}, {})));
}

TEST(CloudErrors, RaiseThrowsTheMostDerivedType) {
    TestErrorClass provider;
    auto e = provider.build(429, {}, "slow down");
    try {
        // Thrown through a pointer to the base type. A plain "throw *e" would slice the object
        // down to that type, and the checks in the handler would fail.
        e->raise();
        FAIL() << "raise returned";
    } catch (const RateLimitExceeded& caught) {
        EXPECT_TRUE(is<TestUserRateLimit>(caught));
        EXPECT_EQ(caught.code, 429);
        EXPECT_STREQ(caught.what(), "429: slow down");
    }
    // The clone must keep the derived type as well, so that a stored copy can still be told apart.
    auto copy = e->clone();
    EXPECT_TRUE(is<TestUserRateLimit>(*copy));
    EXPECT_EQ(copy->message, "slow down");
}

// Zero is a real answer, "retry now", and differs from nullopt, "no usable value". Longer waits
// are cut to 3600, even the 20-digit number that overflows 64 bits. Fractions, negative numbers
// and HTTP dates are not read.
TEST(CloudErrors, RetryAfterIsWholeSecondsUpToAnHour) {
    struct Case {
        const char* value;
        std::optional<int> seconds;
    } cases[] = {
        {"3", 3},       {" 42 ", 42},   {"0", 0},         {"3600", 3600},
        {"86400", 3600}, {"99999999999999999999", 3600},   {"1.5", std::nullopt},
        {"-3", std::nullopt}, {"", std::nullopt},         {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(retry_after_seconds(c.value), c.seconds) << c.value;
}

}  // namespace
}  // namespace orvane::cloud
