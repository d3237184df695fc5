/*
 * Tests loading shared libraries and binding functions from them, using the system's libc for the
 * cases that succeed. Loader failures become a LibraryError with an Open or Lookup kind and an
 * optional message from the loader. A BoundFunction keeps its lookup failure until it is called.
 */
#include "tavrolune-core/src/shared_library.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrolune {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(SharedLibrary, MissingLibraryIsOpenFailureWithLoaderMessage) {
    auto lib = SharedLibrary::open("libtavrolune-does-not-exist.so.7");
    ASSERT_FALSE(lib);
    EXPECT_EQ(lib.error().kind, LibraryError::Kind::Open);
    EXPECT_THAT(lib.error().to_string(), HasSubstr("libtavrolune-does-not-exist.so.7"));
    // The detailed form is a DlOpen record whose desc begins with the loader's text, which names
    // the library.
    EXPECT_THAT(lib.error().detailed(), StartsWith("DlOpen { desc: \"libtavrolune-does-not-exist.so.7"));
}

TEST(LibraryError, TextForms) {
    // Without a loader message, an open failure reads DlOpenUnknown and a fixed sentence instead.
    const LibraryError unknown{LibraryError::Kind::Open, std::nullopt};
    EXPECT_EQ(unknown.detailed(), "DlOpenUnknown");
    EXPECT_EQ(unknown.to_string(), "dlopen failed, but system did not report the error");
    const LibraryError sym{LibraryError::Kind::Lookup, std::string("lib.so: undefined symbol: g2d_open")};
    EXPECT_EQ(sym.detailed(), "DlSym { desc: \"lib.so: undefined symbol: g2d_open\" }");
    EXPECT_EQ(sym.to_string(), "lib.so: undefined symbol: g2d_open");
}

TEST(BoundFunction, ResolvesFromLibcAndKeepsLookupFailures) {
    auto libc = SharedLibrary::open("libc.so.6");
    ASSERT_TRUE(libc) << libc.error().to_string();
    // resolve does not return a Result. A missing symbol gives an unresolved BoundFunction that
    // holds the lookup error.
    auto strlen_fn = BoundFunction<std::size_t(const char*)>::resolve(*libc, "strlen");
    ASSERT_TRUE(strlen_fn.resolved());
    EXPECT_EQ(strlen_fn("four"), 4u);
    auto missing = BoundFunction<int()>::resolve(*libc, "tavrolune_no_such_function");
    EXPECT_FALSE(missing.resolved());
    ASSERT_NE(missing.lookup_error(), nullptr);
    EXPECT_THAT(missing.lookup_error()->detailed(), HasSubstr("tavrolune_no_such_function"));
}

TEST(BoundFunctionDeathTest, CallingUnresolvedEntryStopsWithLookupFailure) {
    auto libc = SharedLibrary::open("libc.so.6");
    ASSERT_TRUE(libc);
    auto missing = BoundFunction<int()>::resolve(*libc, "tavrolune_no_such_function");
    // Calling an unresolved BoundFunction ends the process with the stored DlSym record in its
    // message. The dot and the brace are escaped because the pattern is a regular expression.
    EXPECT_DEATH(missing(),
                 "Expected function, got error\\.: DlSym \\{ desc: \".*tavrolune_no_such_function");
}

}  // namespace
}  // namespace tavrolune
