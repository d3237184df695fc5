#include "tavrolune-model/src/masks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <numeric>
#include <string>
#include <vector>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-model/tests/local_bus.hpp"

namespace tavrolune_model::masks {
namespace {

using namespace std::chrono_literals;
using tavrolune_msgs::Mask;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// height × width pixels of `classes` bytes each: byte (p, c) is 10 p + c.
Mask numbered_mask(std::uint32_t height, std::uint32_t width, std::uint32_t classes) {
    Mask m;
    m.height = height;
    m.width = width;
    m.length = 1;
    for (std::uint32_t p = 0; p < height * width; ++p)
        for (std::uint32_t c = 0; c < classes; ++c) m.mask.push_back(static_cast<std::uint8_t>(10 * p + c));
    return m;
}

TEST(MaskSlice, KeepsTheListedClassesOfEveryPixelInListOrder) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> classes;
        std::vector<std::uint8_t> expected;
    };
    const Case cases[] = {
        {"reordered", {2, 0}, {2, 0, 12, 10, 22, 20, 32, 30}},
        {"a class past the count stays 0", {1, 7}, {1, 0, 11, 0, 21, 0, 31, 0}},
        {"a repeated class twice", {0, 0}, {0, 0, 10, 10, 20, 20, 30, 30}},
        {"every class: the mask as built", {}, numbered_mask(2, 2, 3).mask},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mask m = numbered_mask(2, 2, 3);
        ASSERT_TRUE(slice_mask(m, c.classes));
        EXPECT_THAT(m.mask, ElementsAreArray(c.expected));
        EXPECT_EQ(m.height, 2u);
        EXPECT_EQ(m.width, 2u);
        EXPECT_EQ(m.length, 1u);
    }
}

TEST(MaskSlice, AMaskWithoutRowsOrColumnsIsLeftAsItIs) {
    for (const auto& [height, width] : {std::pair{0u, 4u}, std::pair{4u, 0u}}) {
        Mask m;
        m.height = height;
        m.width = width;
        m.mask = {1, 2, 3};
        ASSERT_TRUE(slice_mask(m, std::vector<std::uint64_t>{0}));
        EXPECT_THAT(m.mask, ElementsAre(1, 2, 3));
    }
}

TEST(MaskSlice, AListThatWouldMakeTooLargeAMaskIsRefusedBeforeItIsMade) {
    struct Case {
        const char* name;
        std::uint32_t side;
        std::size_t classes;
    };
    const Case cases[] = {
        {"257 classes of a 1024 x 1024 mask: 257 MiB", 1024, 257},
        {"one class of the largest mask", 65535, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mask m;
        m.height = c.side;
        m.width = c.side;
        m.mask = {1, 2, 3};
        const auto sliced = slice_mask(m, std::vector<std::uint64_t>(c.classes, 0));
        ASSERT_FALSE(sliced);
        EXPECT_EQ(sliced.error().kind, tavrolune::ErrorKind::InvalidArgument);
        EXPECT_THAT(sliced.error().to_string(), HasSubstr("classes: more than 268435456 bytes"));
        EXPECT_THAT(m.mask, ElementsAre(1, 2, 3));
    }
}

TEST(MaskChannel, NewestOnlyAndNothingOnceClosedAndEmpty) {
    auto [sender, receiver] = tavrolune::channel::bounded<Mask>(kMaskChannelCapacity);
    for (std::uint32_t i = 1; i <= 5; ++i) ASSERT_TRUE(sender.try_send(numbered_mask(i, 1, 1)));
    auto newest = recv_latest(receiver);
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->height, 5u);
    EXPECT_EQ(receiver.size(), 0u);
    ASSERT_TRUE(sender.try_send(numbered_mask(6, 1, 1)));
    sender.reset();
    ASSERT_TRUE(recv_latest(receiver));
    EXPECT_FALSE(recv_latest(receiver));
}

std::vector<std::uint8_t> decompress(const std::vector<std::uint8_t>& frame) {
    const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
    EXPECT_NE(size, ZSTD_CONTENTSIZE_ERROR);
    EXPECT_NE(size, ZSTD_CONTENTSIZE_UNKNOWN);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
    const std::size_t got = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
    EXPECT_EQ(ZSTD_isError(got), 0u);
    out.resize(got);
    return out;
}

TEST(MaskCompression, OneFrameThatGivesTheBytesBackAtEveryLevel) {
    for (const int level : {-100, -7, 0, 1, 3, 22, 30}) {
        SCOPED_TRACE(level);
        Mask m = numbered_mask(40, 40, 3);
        const std::vector<std::uint8_t> plain = m.mask;
        ASSERT_TRUE(compress_mask(m, level));
        EXPECT_EQ(m.encoding, "zstd");
        EXPECT_EQ(decompress(m.mask), plain);
    }
    EXPECT_EQ(ratio_text(12288.0 / 1228800.0 * 100.0), "  1");
    EXPECT_EQ(ratio_text(30720.0 / 1228800.0 * 100.0), "2.5");
    EXPECT_EQ(ratio_text(100.0), "100");
}

using service_test::LocalBus;

Mask received_mask(const tavrolune_bus::Subscriber& subscriber) {
    return service_test::next_message<Mask>(subscriber).value_or(Mask{});
}

TEST(MaskTasks, TheNewestQueuedMaskIsSlicedPublishedAndCompressed) {
    LocalBus bus;
    auto plain_topic = bus.subscriber("rt/model/mask");
    auto compressed_topic = bus.subscriber("rt/model/mask_compressed");
    auto [sender, receiver] = tavrolune::channel::bounded<Mask>(kMaskChannelCapacity);
    auto [forward, forwarded] = tavrolune::channel::bounded<Mask>(kMaskChannelCapacity);
    // Five masks wait when the task comes to them, and the channel closes behind them.
    for (std::uint32_t width = 1; width <= 5; ++width)
        ASSERT_TRUE(sender.try_send(numbered_mask(2, width, 3)));
    sender.reset();
    tavrolune::log::Capture capture;
    mask_publish({2, 0}, bus.publisher("rt/model/mask"), std::move(receiver), std::move(forward));
    mask_compressed_publish(bus.publisher("rt/model/mask_compressed"), std::move(forwarded), 3);

    const Mask plain = received_mask(plain_topic);
    EXPECT_EQ(plain.width, 5u);
    EXPECT_EQ(plain.height, 2u);
    EXPECT_EQ(plain.encoding, "");
    Mask expected = numbered_mask(2, 5, 3);
    ASSERT_TRUE(slice_mask(expected, std::vector<std::uint64_t>{2, 0}));
    EXPECT_EQ(plain.mask, expected.mask);
    const Mask compressed = received_mask(compressed_topic);
    EXPECT_EQ(compressed.height, plain.height);
    EXPECT_EQ(compressed.width, plain.width);
    EXPECT_EQ(compressed.length, plain.length);
    EXPECT_EQ(compressed.boxed, plain.boxed);
    EXPECT_EQ(compressed.encoding, "zstd");
    EXPECT_EQ(decompress(compressed.mask), plain.mask);
    EXPECT_TRUE(plain_topic.take_all().empty()) << "one publication for the five masks";
    EXPECT_TRUE(compressed_topic.take_all().empty());
    EXPECT_TRUE(capture.contains(tavrolune::log::Level::Trace, "Slice takes "));
    EXPECT_TRUE(capture.contains(tavrolune::log::Level::Trace, "Sent Mask message on rt/model/mask"));
    EXPECT_TRUE(capture.contains(tavrolune::log::Level::Trace,
                                 "Sent compressed Mask message on rt/model/mask_compressed"));
    EXPECT_TRUE(capture.contains(tavrolune::log::Level::Trace, "compression takes "));
}

TEST(MaskTasks, WithoutClassesTheMaskGoesOutAsBuiltAndUnsliced) {
    LocalBus bus;
    auto topic = bus.subscriber("rt/model/mask");
    auto [sender, receiver] = tavrolune::channel::bounded<Mask>(kMaskChannelCapacity);
    ASSERT_TRUE(sender.try_send(numbered_mask(2, 2, 3)));
    sender.reset();
    tavrolune::log::Capture capture;
    mask_publish({}, bus.publisher("rt/model/mask"), std::move(receiver), std::nullopt);
    EXPECT_EQ(received_mask(topic), numbered_mask(2, 2, 3));
    EXPECT_FALSE(capture.contains("Slice takes"));
}

TEST(MaskTasks, AFailedPutIsLoggedAndTheTaskGoesOn) {
    LocalBus bus;
    auto [sender, receiver] = tavrolune::channel::bounded<Mask>(kMaskChannelCapacity);
    auto publisher = bus.publisher("rt/model/mask");
    ASSERT_TRUE(bus.session->close());
    ASSERT_TRUE(sender.try_send(numbered_mask(1, 1, 1)));
    sender.reset();
    tavrolune::log::Capture capture;
    mask_publish({}, std::move(publisher), std::move(receiver), std::nullopt);
    EXPECT_TRUE(capture.contains(tavrolune::log::Level::Error, "Error sending message on rt/model/mask: "));
}

TEST(MaskTasks, EndingThemPublishesWhatTheyHoldAndJoinsBoth) {
    LocalBus bus;
    auto plain_topic = bus.subscriber("rt/model/mask");
    auto compressed_topic = bus.subscriber("rt/model/mask_compressed");
    {
        auto tasks = MaskTasks::start({}, bus.publisher("rt/model/mask"),
                                      bus.publisher("rt/model/mask_compressed"), 1);
        ASSERT_TRUE(tasks) << tasks.error().to_string();
        ASSERT_TRUE(tasks->sender().send(numbered_mask(3, 3, 2)));
        // Ends the tasks: they may have published the mask already or do it now, but do it once.
    }
    EXPECT_EQ(received_mask(plain_topic), numbered_mask(3, 3, 2));
    EXPECT_EQ(decompress(received_mask(compressed_topic).mask), numbered_mask(3, 3, 2).mask);
    EXPECT_TRUE(plain_topic.take_all().empty());
    EXPECT_TRUE(compressed_topic.take_all().empty());
}

}  // namespace
}  // namespace tavrolune_model::masks
