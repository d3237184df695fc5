#pragma once

#include <memory>
#include <optional>
#include <thread>

#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-core/src/channel.hpp"
#include "tavrolune-core/src/result.hpp"
#include "tavrolune-model/src/args.hpp"
#include "tavrolune-model/src/service.hpp"

// What the detection service publishes while its model loads.
namespace tavrolune_model {

struct Stop {};

// Publishes placeholder messages for every camera frame while the model loads: an empty mask, a
// Detect without boxes, the ModelInfo that reads "Loading Model..." and, with visualization, a
// caption naming the model. Checks first that the frame's descriptor can be taken from the camera
// (and publishes nothing for a frame whose descriptor cannot be). Ends when the stop channel is
// closed, after the cycle in hand, and hands the camera subscriber back.
tavrolune_bus::Subscriber publish_loading_placeholders(
    args::Args args, tavrolune_bus::Subscriber camera,
    const std::shared_ptr<const tavrolune_bus::Session>& session, tavrolune::channel::Receiver<Stop> stop,
    StreamResolution resolution);

// The placeholder task on its own thread. finish() (or destruction) closes the stop channel and
// joins the thread.
class LoadingTask {
public:
    static tavrolune::Result<LoadingTask> start(args::Args args, tavrolune_bus::Subscriber camera,
                                                std::shared_ptr<const tavrolune_bus::Session> session,
                                                StreamResolution resolution);
    LoadingTask(LoadingTask&&) noexcept = default;
    LoadingTask& operator=(LoadingTask&&) noexcept = delete;
    LoadingTask(const LoadingTask&) = delete;
    LoadingTask& operator=(const LoadingTask&) = delete;
    ~LoadingTask();

    // Closes the stop channel; the task ends at its next check.
    void stop() noexcept { stop_.reset(); }
    // Stops the task, waits for it and takes the camera subscriber back.
    tavrolune_bus::Subscriber finish();

private:
    LoadingTask() = default;
    std::shared_ptr<std::optional<tavrolune_bus::Subscriber>> result_;
    std::jthread thread_;
    tavrolune::channel::Sender<Stop> stop_;
};

}  // namespace tavrolune_model
