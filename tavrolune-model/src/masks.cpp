/*
 * Carries masks from the frame loop to the bus on two worker tasks joined by bounded channels.
 * MaskTasks::start makes the first channel and, when a compressed publisher is given, a second
 * one, then launches the tasks in a Stages group. The plain-mask task takes the newest mask,
 * optionally cuts it to the chosen classes, publishes it CDR-encoded and forwards it; the
 * compressed-mask task zstd-compresses what it receives and publishes that. A failed slice,
 * encode, put or compression is logged and only that mask is lost; the tasks keep running until
 * their channel closes.
 */
#include "tavrolune-model/src/masks.hpp"

#include <zstd.h>

#include <chrono>
#include <stop_token>
#include <utility>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/text.hpp"

namespace tavrolune_model::masks {

namespace log = tavrolune::log;
using tavrolune::Result;
using tavrolune_msgs::Mask;
using Clock = std::chrono::steady_clock;

namespace {

// A function-local static is built once, on first use, with thread-safe initialisation, so both
// tasks share one encoding object.
const tavrolune_bus::Encoding& mask_encoding() {
    static const tavrolune_bus::Encoding encoding = tavrolune_bus::Encoding::cdr(Mask::kTypeName);
    return encoding;
}

// Encodes and puts one mask; a failure is logged and the mask is lost.
void put_mask(const tavrolune_bus::Publisher& publisher, const Mask& mask, std::string_view sent_line) {
    // The key is taken first so that both the encoding failure and the put failure can name the
    // topic.
    const std::string& key = publisher.key_expr().as_string();
    auto payload = tavrolune_msgs::encode(mask);
    if (!payload) {
        log::error(kLogTarget, "Error sending message on {}: {}", key, payload.error().to_string());
        return;
    }
    if (auto put = publisher.put(*payload, mask_encoding()); !put)
        log::error(kLogTarget, "Error sending message on {}: {}", key, put.error().to_string());
    else
        log::trace(kLogTarget, "{} {}", sent_line, key);
}

}  // namespace

std::optional<Mask> recv_latest(MaskReceiver& receiver) {
    auto mask = receiver.recv_latest();
    // An empty result means the channel is closed and drained; the task loops use this as their
    // end.
    if (!mask) return std::nullopt;
    return std::move(*mask);
}

Result<void> slice_mask(Mask& mask, std::span<const std::uint64_t> classes) {
    // Besides skipping needless work, this guard keeps pixels nonzero for the divisions below.
    if (classes.empty() || mask.height == 0 || mask.width == 0) return {};
    const log::Span span(kLogTarget, "mask_slice");
    // Height and width are widened before they are multiplied, so a large mask cannot overflow the
    // product; 640x480 gives 307200 pixels.
    const std::uint64_t pixels = std::uint64_t{mask.height} * mask.width;
    // Integer division: 921600 bytes on 640x480 gives 3 classes, and bytes past a whole multiple
    // of pixels are not read.
    const std::uint64_t class_count = mask.mask.size() / mask.height / mask.width;
    const std::size_t k = classes.size();
    // Dividing the limit, instead of multiplying pixels by k, cannot overflow. For 1920x1080
    // (2073600 pixels) at most 129 classes pass.
    if (k > kMaxSlicedMaskBytes / pixels)
        return tavrolune::Error{tavrolune::ErrorKind::InvalidArgument,
                                "slice a " + std::to_string(mask.width) + "x" + std::to_string(mask.height) +
                                    " mask to " + std::to_string(k) + " classes: more than " +
                                    std::to_string(kMaxSlicedMaskBytes) + " bytes"};
    // Zero-filled, so a listed class at or above class_count leaves its byte at 0.
    std::vector<std::uint8_t> sliced(static_cast<std::size_t>(pixels) * k, 0);
    const std::uint8_t* in = mask.mask.data();
    std::uint8_t* out = sliced.data();
    // The bytes are pixel-interleaved: `in` steps class_count bytes per pixel and `out` steps k.
    // With class_count 3 and classes {2, 0}, each pixel's out[0] is in[2] and out[1] is in[0].
    for (std::uint64_t p = 0; p < pixels; ++p, in += class_count, out += k)
        for (std::size_t j = 0; j < k; ++j)
            if (classes[j] < class_count) out[j] = in[classes[j]];
    // The mask is replaced only after a full slice, so every error return above leaves it
    // untouched.
    mask.mask = std::move(sliced);
    return {};
}

Result<void> compress_mask(Mask& mask, int level) {
    // The bound is zstd's worst case for this input, so one compress call always has room.
    std::vector<std::uint8_t> compressed(ZSTD_compressBound(mask.mask.size()));
    const std::size_t size =
        ZSTD_compress(compressed.data(), compressed.size(), mask.mask.data(), mask.mask.size(), level);
    if (ZSTD_isError(size) != 0)
        return tavrolune::Error{tavrolune::ErrorKind::Vendor,
                                std::string("ZSTD_compress: ") + ZSTD_getErrorName(size)};
    // Trims the buffer to the frame actually written.
    compressed.resize(size);
    mask.mask = std::move(compressed);
    mask.encoding = "zstd";
    return {};
}

std::string ratio_text(double percent) {
    std::string text = tavrolune::format_float(percent);
    if (text.size() < 3) text.insert(0, 3 - text.size(), ' ');
    return text;
}

void mask_publish(std::vector<std::uint64_t> classes, tavrolune_bus::Publisher publisher,
                  MaskReceiver receiver, std::optional<MaskSender> forward) {
    while (std::optional<Mask> mask = recv_latest(receiver)) {
        // The same conditions under which slice_mask does work, so the timing trace only covers
        // real slicing.
        if (!classes.empty() && mask->height != 0 && mask->width != 0) {
            const auto t0 = Clock::now();
            if (auto sliced = slice_mask(*mask, classes); !sliced) {
                log::warn(kLogTarget, "Skipping mask: {}", sliced.error().to_string());
                // The mask is neither published nor forwarded.
                continue;
            }
            log::trace(kLogTarget, "Slice takes {}", tavrolune::format_duration(Clock::now() - t0));
        }
        {
            const log::Span span(kLogTarget, "mask_publish");
            put_mask(publisher, *mask, "Sent Mask message on");
        }
        // A closed second channel (its task has ended) only stops the compressed topic.
        if (forward) (void)forward->send(std::move(*mask));
    }
}

void mask_compressed_publish(tavrolune_bus::Publisher publisher, MaskReceiver receiver, std::int32_t level) {
    while (std::optional<Mask> mask = recv_latest(receiver)) {
        const log::Span span(kLogTarget, "mask_compressed_publish");
        const auto t0 = Clock::now();
        // Taken before compress_mask replaces the bytes, for the ratio in the trace.
        const double uncompressed = static_cast<double>(mask->mask.size());
        if (auto compressed = compress_mask(*mask, level); !compressed) {
            log::error(kLogTarget, "Error compressing mask for {}: {}", publisher.key_expr().as_string(),
                       compressed.error().to_string());
            // A mask that fails to compress is not published.
            continue;
        }
        log::trace(kLogTarget, "compression takes {} with ratio {}%",
                   tavrolune::format_duration(Clock::now() - t0),
                   ratio_text(static_cast<double>(mask->mask.size()) / uncompressed * 100.0));
        put_mask(publisher, *mask, "Sent compressed Mask message on");
    }
}

Result<MaskTasks> MaskTasks::start(std::vector<std::uint64_t> classes, tavrolune_bus::Publisher publisher,
                                   std::optional<tavrolune_bus::Publisher> compressed, std::int32_t level) {
    MaskTasks tasks;
    // Held by pointer, so a moved-from MaskTasks has none and its destructor finishes nothing.
    tasks.stages_ = std::make_unique<tavrolune::Stages>();
    auto [sender, receiver] = tavrolune::channel::bounded<Mask>(kMaskChannelCapacity);
    std::optional<MaskSender> forward;
    // Without a compressed publisher no second channel exists and `forward` stays empty.
    if (compressed) {
        auto [second, second_receiver] = tavrolune::channel::bounded<Mask>(kMaskChannelCapacity);
        // If a start fails the error returns early, and the local `tasks` object's destructor
        // finishes whatever stage already started.
        TAVROLUNE_TRY_VOID(tasks.stages_->start(
            "mask_compress",
            [publisher = std::move(*compressed), receiver = std::move(second_receiver),
             level](const std::stop_token&) mutable -> Result<void> {
                mask_compressed_publish(std::move(publisher), std::move(receiver), level);
                return {};
            }));
        forward = std::move(second);
    }
    TAVROLUNE_TRY_VOID(tasks.stages_->start(
        "mask_publish",
        [classes = std::move(classes), publisher = std::move(publisher), receiver = std::move(receiver),
         forward = std::move(forward)](const std::stop_token&) mutable -> Result<void> {
            mask_publish(std::move(classes), std::move(publisher), std::move(receiver), std::move(forward));
            return {};
        }));
    // The sender is stored only once both tasks are running.
    tasks.sender_ = std::move(sender);
    return tasks;
}

MaskTasks::~MaskTasks() {
    // Closing the first channel ends the plain-mask task, whose end closes the second one; the
    // group joins them in the reverse of their start, plain first.
    sender_.reset();
    if (stages_) (void)stages_->finish();
}

}  // namespace tavrolune_model::masks
