#include "tflitec-sys/src/tensor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace tflitec_sys {
namespace {

using ::testing::ElementsAre;

// A tensor as the hand-made table below reports it. `shrink_after` makes the dimension count drop
// after that many reads, as a library whose tensor is resized while it is read.
struct FakeTensor {
    std::vector<std::int32_t> dims;
    std::size_t bytes = 0;
    void* data = nullptr;
    const char* name = "scores";
    bool dims_unset = false;
    int shrink_after = -1;
    mutable int count_reads = 0;
};

const FakeTensor& fake(const TfLiteTensor* t) { return *reinterpret_cast<const FakeTensor*>(t); }

const TfLiteApi& fake_api() {
    static const TfLiteApi api = [] {
        TfLiteApi a;
        a.TfLiteTensorNumDims = +[](const TfLiteTensor* t) -> std::int32_t {
            const FakeTensor& f = fake(t);
            if (f.dims_unset) return -1;
            const int reads = f.count_reads++;
            const auto n = static_cast<std::int32_t>(f.dims.size());
            return f.shrink_after >= 0 && reads >= f.shrink_after ? n - 1 : n;
        };
        a.TfLiteTensorDim =
            +[](const TfLiteTensor* t, std::int32_t i) { return fake(t).dims[static_cast<std::size_t>(i)]; };
        a.TfLiteTensorByteSize = +[](const TfLiteTensor* t) { return fake(t).bytes; };
        a.TfLiteTensorData = +[](const TfLiteTensor* t) { return fake(t).data; };
        a.TfLiteTensorName = +[](const TfLiteTensor* t) { return fake(t).name; };
        return a;
    }();
    return api;
}

TensorHandle handle(const FakeTensor& t) { return {reinterpret_cast<const TfLiteTensor*>(&t), &fake_api()}; }

TEST(TensorShape, ReadsEveryDimensionOutermostFirst) {
    const FakeTensor t{.dims = {1, 25200, 85}};
    auto shape = tensor_shape(handle(t));
    ASSERT_TRUE(shape);
    EXPECT_THAT(*shape, ElementsAre(1u, 25200u, 85u));
    EXPECT_EQ(element_count(*shape), 1u * 25200u * 85u);
}

// The message of a shape or view that must fail; a result that did not fail gives a text that no
// expectation takes for a message.
template <typename R>
std::string failure_message(const R& result) {
    if (result) return "<no failure>";
    return result.error().msg;
}

TEST(TensorShape, FailuresNameTheTensorOrTheDimension) {
    const FakeTensor unset{.dims = {}, .dims_unset = true};
    EXPECT_EQ(failure_message(tensor_num_dims(handle(unset))), "Tensor scores does not have dims set");
    EXPECT_EQ(failure_message(tensor_shape(handle(unset))), "Tensor scores does not have dims set");

    const FakeTensor shrinking{.dims = {1, 2, 3}, .shrink_after = 2};  // counts 3, 3, 2, 2
    auto shape = tensor_shape(handle(shrinking));
    ASSERT_FALSE(shape);
    EXPECT_EQ(shape.error().msg, "Tried to access dim 2 of 2");
    EXPECT_EQ(shape.error().code, 0u);

    const FakeTensor negative{.dims = {1, -1, 4}};
    EXPECT_EQ(failure_message(tensor_shape(handle(negative))), "Tensor scores has negative dim 1");
}

TEST(TensorView, CoversExactlyTheElementsWhenTheMemoryIsLargeEnough) {
    std::array<float, 7> memory{};
    const FakeTensor t{.dims = {2, 3}, .bytes = sizeof memory, .data = memory.data()};  // one spare
    auto f32 = tensor_data_f32(handle(t));
    ASSERT_TRUE(f32);
    EXPECT_EQ(f32->size(), 6u);
    EXPECT_EQ(f32->data(), memory.data());
    (*f32)[5] = 2.5f;  // views write through to the tensor
    EXPECT_EQ(memory[5], 2.5f);

    const FakeTensor scalar{.dims = {}, .bytes = 4, .data = memory.data()};
    EXPECT_EQ(tensor_data_f32(handle(scalar))->size(), 1u);
    EXPECT_EQ(tensor_data_i8(handle(scalar))->size(), 1u);
}

TEST(TensorView, RefusesTooLittleOrNoMemory) {
    std::array<std::uint8_t, 64> memory{};
    const FakeTensor short_one{
        .dims = {4, 4}, .bytes = 63, .data = memory.data()};  // one byte short of 16 floats
    EXPECT_EQ(failure_message(tensor_data_f32(handle(short_one))), "Tensor too small to map as f32");
    EXPECT_EQ(tensor_data_u8(handle(short_one))->size(), 16u);  // the same memory holds 16 bytes

    const FakeTensor four{.dims = {4}, .bytes = 3, .data = memory.data()};
    EXPECT_EQ(failure_message(tensor_data_u8(handle(four))), "Tensor too small to map as u8");
    EXPECT_EQ(failure_message(tensor_data_i8(handle(four))), "Tensor too small to map as i8");
    EXPECT_EQ(failure_message(tensor_view<std::int64_t>(handle(four), "i64")),
              "Tensor too small to map as i64");

    // An element count whose byte size wraps 64 bits must not pass as small.
    const FakeTensor huge{.dims = {65536, 65536, 65536, 65536}, .bytes = 64, .data = memory.data()};
    EXPECT_EQ(failure_message(tensor_data_u8(handle(huge))), "Tensor too small to map as u8");
    const FakeTensor wraps_in_bytes{.dims = {1 << 30, 1 << 30, 1 << 3}, .bytes = 64, .data = memory.data()};
    EXPECT_EQ(failure_message(tensor_data_f32(handle(wraps_in_bytes))), "Tensor too small to map as f32");

    const FakeTensor null_data{.dims = {2}, .bytes = 8, .data = nullptr};
    EXPECT_EQ(failure_message(tensor_data_f32(handle(null_data))), "Tensor data is NULL");
}

}  // namespace
}  // namespace tflitec_sys
