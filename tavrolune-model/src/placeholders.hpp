#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tavrolune-bus/src/session.hpp"
#include "tavrolune-core/src/channel.hpp"
#include "tavrolune-core/src/result.hpp"
#include "tavrolune-core/src/stages.hpp"
#include "tavrolune-model/src/args.hpp"
#include "tavrolune-model/src/service.hpp"

// What the detection service publishes while its model loads.
namespace tavrolune_model {

struct Stop {};

// What the placeholder task reads of the options.
struct LoadingOptions {
    std::filesystem::path model;
    std::string mask_topic;
    std::string detect_topic;
    std::string info_topic;
    bool visualization = false;
    std::string visual_topic;
    args::LabelStyle labels = args::LabelStyle::Label;
};
LoadingOptions loading_options(const args::Args& args);

// Publishes placeholder messages for every camera frame while the model loads: an empty mask, a
// Detect without boxes, the ModelInfo that reads "Loading Model..." and, with visualization, a
// caption naming the model. Checks first that the frame's descriptor can be taken from the camera
// (and publishes nothing for a frame whose descriptor cannot be). Ends when the stop channel is
// closed, after the cycle in hand, and hands the camera subscriber back.
tavrolune_bus::Subscriber publish_loading_placeholders(
    const LoadingOptions& options, tavrolune_bus::Subscriber camera,
    const std::shared_ptr<const tavrolune_bus::Session>& session, tavrolune::channel::Receiver<Stop> stop,
    StreamResolution resolution);

// The placeholder task, a stage of its own. finish() (or destruction) closes the stop channel and
// joins it.
class LoadingTask {
public:
    static tavrolune::Result<LoadingTask> start(LoadingOptions options, tavrolune_bus::Subscriber camera,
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
    tavrolune::channel::Sender<Stop> stop_;
    std::unique_ptr<tavrolune::Stages> stage_;  // last: joined before what it uses goes
};

}  // namespace tavrolune_model
