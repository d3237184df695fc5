#include "tavrolune-core/src/result.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace tavrolune {
namespace {

using ::testing::HasSubstr;

Result<int> parse_positive(int v) {
    if (v <= 0) return Error{ErrorKind::InvalidArgument, "value " + std::to_string(v) + " is not positive"};
    return v;
}

Result<int> doubled(int v) {
    TAVROLUNE_TRY(const int x, parse_positive(v));
    return 2 * x;
}

TEST(Result, TryPassesValuesAndReturnsErrors) {
    ASSERT_TRUE(doubled(4));
    EXPECT_EQ(*doubled(4), 8);
    auto bad = doubled(-1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::InvalidArgument);
    EXPECT_EQ(bad.error().message, "value -1 is not positive");
}

TEST(Error, ToStringChainsContextAndOsText) {
    Error inner = os_error("open /m.tflite", ENOENT);
    EXPECT_EQ(inner.kind, ErrorKind::NotFound);
    Error outer = std::move(inner).context("load model");
    EXPECT_EQ(outer.kind, ErrorKind::NotFound);
    EXPECT_EQ(outer.to_string(), "load model: open /m.tflite: No such file or directory");
}

TEST(Error, ErrnoKinds) {
    struct Case {
        int err;
        ErrorKind kind;
    };
    const Case cases[] = {{ENOENT, ErrorKind::NotFound},
                          {ESRCH, ErrorKind::NotFound},
                          {EACCES, ErrorKind::PermissionDenied},
                          {EPERM, ErrorKind::PermissionDenied},
                          {EINVAL, ErrorKind::InvalidArgument},
                          {ETIMEDOUT, ErrorKind::Timeout},
                          {EIO, ErrorKind::Io}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        EXPECT_EQ(kind_of_errno(c.err), c.kind);
    }
}

TEST(Result, VoidResultCarriesError) {
    Result<void> good = ok();
    EXPECT_TRUE(good);
    Result<void> bad = Error{ErrorKind::Io, "write"};
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().to_string(), HasSubstr("write"));
}

TEST(AssertDeathTest, BrokenInvariantAborts) {
    EXPECT_DEATH(TAVROLUNE_ASSERT(1 + 1 == 3, "arithmetic"), "assertion failed: 1 \\+ 1 == 3: arithmetic");
}

}  // namespace
}  // namespace tavrolune
