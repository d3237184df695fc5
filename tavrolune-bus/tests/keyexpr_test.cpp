/*
 * Checks the key expression functions against tables of cases. It covers validation and the fault
 * message each invalid text produces, canonization into a form that validation then accepts, the
 * create and autocanonize constructors, and intersection and inclusion under the `*`, `**` and
 * `$*` wildcards. The last two tests feed long wildcard chains, one of them on a thread with a 256
 * KiB stack. These are meant to catch a matcher that backtracks through every split, or that
 * recurses per chunk or per character.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tavrolune-bus/src/keyexpr.hpp"

#include <pthread.h>

#include <functional>

namespace {

using namespace tavrolune_bus;
using ::testing::HasSubstr;

TEST(KeyExpr, ValidationAcceptsCanonFormAndNamesEachFault) {
    struct Case {
        std::string_view text;
        std::string_view fault;  // empty: valid
    };
    constexpr Case kCases[] = {
        {"rt/camera/dma", ""},
        {"**", ""},
        {"a/*/b", ""},
        {"a/b$*/c", ""},
        {"a/$*b$*c", ""},
        {"@admin/x", ""},
        {"*/**", ""},
        {"", "empty chunks are forbidden"},
        {"a//b", "empty chunks are forbidden"},
        {"/a", "empty chunks are forbidden"},
        {"a/", "empty chunks are forbidden"},
        {"a/$*", "empty chunks are forbidden"},
        {"a/**/*", "`**/*` must be replaced by `*/**`"},
        {"a/**/**", "`**/**` must be replaced by `**`"},
        {"a*", "`*` may only be preceded by `/` or `$`"},
        {"a/*b", "`*` may only be preceded by `/` or `$`"},
        {"a/***", "`*` may only be preceded by `/` or `$`"},
        {"a/$*$*", "`$` is not allowed after `$*`"},
        {"a/b#c", "`#` and `?` are forbidden characters"},
        {"a?", "`#` and `?` are forbidden characters"},
        {"a/$b", "`$` is only allowed in `$*`"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        const auto r = validate_key_expr(c.text);
        if (c.fault.empty()) {
            EXPECT_TRUE(r);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, tavrolune::ErrorKind::InvalidArgument);
        EXPECT_THAT(r.error().message, HasSubstr("Invalid Key Expr `" + std::string(c.text) + "`"));
        EXPECT_THAT(r.error().message, HasSubstr(c.fault));
    }
}

TEST(KeyExpr, CanonizeBringsWildcardsToCanonForm) {
    struct Case {
        std::string_view in, out;
    };
    constexpr Case kCases[] = {
        {"hello/**/**/bye", "hello/**/bye"},
        {"hello/$*$*/bye", "hello/*/bye"},
        {"hello/**/*", "hello/*/**"},
        {"**/*/**/*", "*/*/**"},
        {"a/b$*$*c", "a/b$*c"},
        {"rt/camera/dma", "rt/camera/dma"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(canonize_key_expr(c.in), c.out);
        EXPECT_TRUE(validate_key_expr(canonize_key_expr(c.in)));
    }
    EXPECT_FALSE(KeyExpr::autocanonize("a//b"));
    EXPECT_FALSE(KeyExpr::create("a/**/**"));
    ASSERT_TRUE(KeyExpr::autocanonize("a/**/**"));
    EXPECT_EQ(KeyExpr::autocanonize("a/**/**")->as_string(), "a/**");
}

TEST(KeyExpr, IntersectionAndInclusionFollowTheWildcardRules) {
    struct Case {
        std::string_view a, b;
        bool intersects;
        bool a_includes_b;
    };
    constexpr Case kCases[] = {
        {"rt/camera/dma", "rt/camera/dma", true, true},
        {"**", "rt/camera/dma", true, true},
        {"**", "@admin/x", false, false},
        {"@admin/**", "@admin/x", true, true},
        {"rt/*", "rt/camera/dma", false, false},
        {"rt/*/dma", "rt/camera/dma", true, true},
        {"rt/**", "rt", true, true},
        {"rt/camera/**", "rt/camera/h264", true, true},
        {"rt/*/h264", "rt/camera/h264", true, true},
        {"rt/camera/**", "rt/model/boxes2d", false, false},
        {"a/b$*", "a/bcd", true, true},
        {"a/$*d", "a/bc$*", true, false},
        {"a/*", "a/b$*", true, true},
        {"a/b$*", "a/*", true, false},
        {"a/**/c", "a/*/**", true, false},
        {"a/*/**", "a/**/c", true, false},
        {"a/**", "a/*/**", true, true},
        {"*", "@x", false, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
        EXPECT_EQ(key_exprs_intersect(c.a, c.b), c.intersects);
        EXPECT_EQ(key_exprs_intersect(c.b, c.a), c.intersects);
        EXPECT_EQ(key_expr_includes(c.a, c.b), c.a_includes_b);
    }
}

// Runs `body` on a thread with a small stack, so that matching that recursed per chunk or per
// character would overflow it.
void on_small_stack(const std::function<void()>& body) {
    // The captureless lambda converts to the function pointer pthread_create takes. `body` travels
    // through void*, hence the const_cast, but it is only called as const. The thread is joined
    // before returning, so whatever `body` captured by reference is still alive while it runs.
    pthread_attr_t attr;
    ASSERT_EQ(::pthread_attr_init(&attr), 0);
    ASSERT_EQ(::pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    auto run = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(::pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
    ::pthread_join(thread, nullptr);
    ::pthread_attr_destroy(&attr);
}

// `n` chunks joined by '/', each made by `chunk(i)`.
std::string chain(std::size_t n, const std::function<std::string(std::size_t)>& chunk) {
    std::string out;
    // The slash goes before every chunk except the first, so n chunks give n-1 separators and no
    // empty chunk.
    for (std::size_t i = 0; i < n; ++i) out += (i ? "/" : "") + chunk(i);
    return out;
}

// `a` alternates x and `**` over 200 chunks and ends in `**`, while `b` is 200 x's. Appending /y
// gives `a` a chunk that nothing in `b` matches, so the answer is false. A matcher that tried
// every way the 100 `**` could split `b` before concluding this would take far too long.
TEST(KeyExpr, HostileWildcardChainsStayFast) {
    std::string a, b;
    for (int i = 0; i < 200; ++i) {
        a += (i ? "/" : "") + std::string(i % 2 ? "**" : "x");
        b += (i ? "/" : "") + std::string("x");
    }
    EXPECT_FALSE(key_exprs_intersect(a + "/y", b));
    EXPECT_TRUE(key_exprs_intersect(a, b));
}

TEST(KeyExpr, LongKeysMatchWithoutDeepRecursion) {
    // Thousands of chunks, and a chunk of 48 KiB: matching that recursed per chunk or per
    // character would overflow the small stack.
    const std::string stars = chain(6'000, [](std::size_t i) { return i % 2 ? "**" : "x"; });
    // `stars` holds 3000 x chunks and 3000 `**`, so it matches these 6000 x's and includes them.
    // The reverse fails because a plain x never covers what `**` can match.
    const std::string plain = chain(6'000, [](std::size_t) { return "x"; });
    std::string long_chunk;
    // 16,000 copies of `$*x` make one chunk of 48,000 bytes that needs at least 16,000 x's: a run
    // of 16,000 matches, and one of 15,999 cannot.
    for (int i = 0; i < 16'000; ++i) long_chunk += "$*x";
    const std::string dollars = "a/" + long_chunk;
    ASSERT_TRUE(validate_key_expr(stars));
    ASSERT_TRUE(validate_key_expr(dollars));
    // Runs synchronously, since on_small_stack joins its thread, so the strings captured by
    // reference outlive the call.
    on_small_stack([&] {
        EXPECT_TRUE(key_exprs_intersect(stars, plain));
        EXPECT_FALSE(key_exprs_intersect(stars + "/y", plain));
        EXPECT_TRUE(key_expr_includes(stars, plain));
        EXPECT_FALSE(key_expr_includes(plain, stars));
        EXPECT_TRUE(key_exprs_intersect(dollars, "a/" + std::string(16'000, 'x')));
        EXPECT_FALSE(key_exprs_intersect(dollars, "a/" + std::string(15'999, 'x')));
        // Both sides have `$*` gaps to fill, so they intersect. `a/$*` includes any single chunk
        // under a, but `dollars` does not include `a/$*`.
        EXPECT_TRUE(key_exprs_intersect(dollars, "a/$*y" + long_chunk));
        EXPECT_TRUE(key_expr_includes("a/$*", dollars));
        EXPECT_TRUE(key_expr_includes(dollars, "a/x" + long_chunk));
        EXPECT_FALSE(key_expr_includes(dollars, "a/$*"));
    });
}

}  // namespace
