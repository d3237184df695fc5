#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tavrolune-core/src/channel.hpp"
#include "tavrolune-core/src/result.hpp"
#include "tavrolune-core/src/stages.hpp"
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

// The whole run, after the options were parsed and the signal thread started as the first of
// `stages`: returns once the recording is saved, or with the error that ended the run (the file
// is then finished as far as it can be). Either way every stage, the signal thread too, has been
// stopped and joined.
tavrolune::Result<void> run_recorder(const args::Args& options, tavrolune::Stages& stages);

}  // namespace tavrolune_recorder
