#include <gtest/gtest.h>

#include <sstream>

#include "utils/concealed.h"

namespace {

TEST(Concealed, EveryPrintedFormHidesTheValue) {
    auto secret = orvane::conceal("s3cr3t-token");
    EXPECT_EQ(secret.value(), "s3cr3t-token");
    EXPECT_EQ(fmt::format("{}", secret), "'***'");
    EXPECT_EQ(fmt::format("token={:>10}", secret), "token=     '***'");
    std::ostringstream os;
    os << secret;
    EXPECT_EQ(os.str(), "'***'");
    // JSON is the storage form: it keeps the value for whoever must send or store it.
    EXPECT_EQ(nlohmann::json(secret).get<std::string>(), "s3cr3t-token");
    EXPECT_EQ(nlohmann::json("x").get<orvane::ConcealedStr>(), orvane::conceal("x"));
}

}  // namespace
