#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-core/src/channel.hpp"
#include "tavrolune-core/src/result.hpp"
#include "tavrolune-core/src/stages.hpp"
#include "tavrolune-msgs/src/messages.hpp"

// The mask tasks: masks leave the frame loop through a bounded channel; the plain-mask task cuts
// each down to the chosen classes and publishes it, and with compression hands it on to the
// compressed-mask task, which publishes it as one zstd frame. Each task works only on the newest
// mask it finds, so a task that falls behind drops masks instead of queueing them.
namespace tavrolune_model::masks {

constexpr std::string_view kLogTarget = "tavrolune_model::masks";

// Room in each of the two mask channels.
inline constexpr std::size_t kMaskChannelCapacity = 50;

using MaskSender = tavrolune::channel::Sender<tavrolune_msgs::Mask>;
using MaskReceiver = tavrolune::channel::Receiver<tavrolune_msgs::Mask>;

// The newest mask queued, dropping the older ones; waits when none is queued. Nothing once the
// channel is closed and empty.
std::optional<tavrolune_msgs::Mask> recv_latest(MaskReceiver& receiver);

// Keeps, for every pixel in row-major order, the bytes of the listed classes in list order (a
// class at or above the mask's class count gives 0). The class count is bytes ÷ height ÷ width.
// A mask of height or width 0 has no class count and is left as it is; so is every mask when the
// list is empty. The new byte list, pixels x listed classes, is checked before it is made: one
// larger than kMaxSlicedMaskBytes (a class list of thousands, repeats allowed, on a large mask) is
// an InvalidArgument error, and the mask is left as it is.
inline constexpr std::uint64_t kMaxSlicedMaskBytes = std::uint64_t{256} << 20;
tavrolune::Result<void> slice_mask(tavrolune_msgs::Mask& mask, std::span<const std::uint64_t> classes);

// Replaces the mask's bytes by one zstd frame of them at `level` (passed to zstd unchanged) and
// sets the encoding to "zstd". Vendor error, mask unchanged, when the compressor fails.
tavrolune::Result<void> compress_mask(tavrolune_msgs::Mask& mask, int level);

// The ratio as the compression trace writes it: shortest decimal, right-aligned in three
// characters ("  1", "2.5").
std::string ratio_text(double percent);

// The plain-mask task: until its channel is closed and empty, takes the newest mask, slices it to
// `classes`, puts it on `publisher` and, with `forward`, sends it on (waiting for room). Ends by
// dropping `forward`, which closes the second channel.
void mask_publish(std::vector<std::uint64_t> classes, tavrolune_bus::Publisher publisher,
                  MaskReceiver receiver, std::optional<MaskSender> forward);

// The compressed-mask task: until its channel is closed and empty, takes the newest mask,
// compresses it at `level` and puts it on `publisher`.
void mask_compressed_publish(tavrolune_bus::Publisher publisher, MaskReceiver receiver, std::int32_t level);

// The running mask tasks, a group of two stages, and the frame loop's end of the first channel.
// Destroying it closes the channel and joins both tasks, the plain one first, which first publish
// what they still hold; nothing they use is freed before they have ended.
class MaskTasks {
public:
    // Starts the compressed-mask task first when `compressed` is given, then the plain-mask task.
    static tavrolune::Result<MaskTasks> start(std::vector<std::uint64_t> classes,
                                              tavrolune_bus::Publisher publisher,
                                              std::optional<tavrolune_bus::Publisher> compressed,
                                              std::int32_t level);
    MaskTasks(MaskTasks&&) noexcept = default;
    MaskTasks& operator=(MaskTasks&&) noexcept = delete;
    MaskTasks(const MaskTasks&) = delete;
    MaskTasks& operator=(const MaskTasks&) = delete;
    ~MaskTasks();

    MaskSender& sender() noexcept { return sender_; }

private:
    MaskTasks() = default;
    std::unique_ptr<tavrolune::Stages> stages_;
    MaskSender sender_;
};

}  // namespace tavrolune_model::masks
