#pragma once

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tavrolune-core/src/channel.hpp"
#include "tavrolune-core/src/result.hpp"
#include "tavrolune-mcap/src/writer.hpp"
#include "tavrolune-recorder/src/args.hpp"
#include "tavrolune-recorder/src/storage.hpp"
#include "tavrolune-recorder/src/topics.hpp"

// One recording from start to end: the bus session, discovery, the file with a schema and a channel
// per topic, the topic threads and the writer loop.
namespace tavrolune_recorder {

// How a failed run is shown after "Error: ": the recorder's own messages (message errors) in
// their detailed form, in double quotes; errors of the bus, the system and the writer as they read.
std::string run_error_text(const tavrolune::Error& error);

// The writer settings of a recording: the MCAP library's defaults (768 KiB chunks, every index,
// statistics, summary offsets, CRCs, schemas and channels repeated in the summary) with the chosen
// chunk compression.
tavrolune_mcap::WriterOptions writer_options(tavrolune_mcap::Compression compression);

// Writes every message it receives until each sender is gone, then finishes the file. After each
// message the storage guard looks at the free space; when it runs low, the file is finished first,
// then one stop notice goes out and what is still queued is dropped. The error of a write, of the
// storage check or of finishing ends the loop at once.
tavrolune::Result<void> write_loop(tavrolune::channel::Receiver<RecordedMessage> receiver,
                                   tavrolune_mcap::Writer& writer, StopBus& stop_bus, StorageGuard& guard);

// The topic threads of a run and the stop bus they watch. A failed run neither stops nor joins its
// topic threads (the process ends right after it), so they belong to the caller of run_recorder,
// which outlives the run; the normal end joins them. Destroying it with threads still running
// sends them a stop notice and joins them.
class TopicThreads {
public:
    TopicThreads() = default;
    TopicThreads(const TopicThreads&) = delete;
    TopicThreads& operator=(const TopicThreads&) = delete;
    ~TopicThreads();

    const std::shared_ptr<StopBus>& stop_bus() const noexcept { return stop_bus_; }
    // Starts topic_thread on a thread named "topic" with the inputs (copies of the options and
    // the key); the operating system's error when it cannot.
    tavrolune::Result<void> start(const args::Args& options, const std::string& key, std::uint16_t channel_id,
                                  MessageSender sender, std::shared_ptr<TopicStream> stream, StopReader stop);
    // Waits for every thread, in the order they were started.
    void join_all();

private:
    std::shared_ptr<StopBus> stop_bus_ = std::make_shared<StopBus>();
    std::vector<std::jthread> threads_;
};

// The whole run, after the options were parsed and the signal thread started, with its topic
// threads in `threads`: returns once the recording is saved, or with the error that ended the run
// (the file is then finished as far as it can be, and topic threads still running are left in
// `threads`).
tavrolune::Result<void> run_recorder(const args::Args& options, TopicThreads& threads);

}  // namespace tavrolune_recorder
