#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "tavrolune-websrv/src/args.hpp"
#include "tavrolune-websrv/src/commands.hpp"

// What the route handlers share: the process-wide state and the state of one application
// instance.
namespace tavrolune_websrv {

namespace server {
class DocumentRoot;
}

class RecordingLister;
// The recording lists of a process's /mcap/ sockets, of the storage folder below `root`
// (recording_lister.hpp).
std::shared_ptr<RecordingLister> make_recording_lister(const SystemRoot& root);

namespace topics {
class TopicBroadcaster;
class LiveBridge;
// The live bridge of a process, bounded in all (by the process's descriptors) and for each
// client (live_bridge.hpp).
std::shared_ptr<LiveBridge> make_live_bridge();
}  // namespace topics

// Made once at start-up and shared by every application instance of every worker: the control
// routes' state, with the recorder's child slot (locked only to read, replace or take the child),
// the variables of the commands they start and the fixed places they work on. Tests give it a
// root of their own.
struct AppState {
    explicit AppState(SystemRoot root = {}, const std::vector<std::string>& further_units = {})
        : control(std::move(root), further_units), lister(make_recording_lister(control.root)) {}
    ControlState control;
    // The bus side of every live-topic WebSocket of the process.
    std::shared_ptr<topics::LiveBridge> live = topics::make_live_bridge();
    // The listings every /mcap/ socket of the process is answered with.
    std::shared_ptr<RecordingLister> lister;
};

// One per application instance (worker and listener). Live-topic threads reach it from their own
// threads: the counter is atomic and the feed locks its own list.
struct ServerContext {
    args::Args args;
    // Carries dropped-frame notices to the /ws/dropped WebSockets of this instance.
    std::shared_ptr<topics::TopicBroadcaster> dropped_feed;
    // Refused offers on every live-topic feed of this instance; never reset.
    std::atomic<std::uint64_t> dropped_frames{0};
    // The process's live bridge (AppState's), not owned here: what a live feed holds never keeps
    // the bridge, whose own thread must not be the one to end it.
    std::weak_ptr<topics::LiveBridge> live;
    // The document root the pages are answered from, with the files it keeps.
    std::shared_ptr<server::DocumentRoot> files;
};

}  // namespace tavrolune_websrv
