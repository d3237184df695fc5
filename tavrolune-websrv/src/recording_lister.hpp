#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tavrolune-websrv/src/args.hpp"
#include "tavrolune-websrv/src/control_support.hpp"
#include "tavrolune-websrv/src/server/websocket.hpp"

// The recording lists of every /mcap/ socket of the process.
namespace tavrolune_websrv {

// One listing of the storage folder is made at a time, on a thread of its own ("listing"), started
// with the first request. The requests that come while one is made wait, all together, for the
// next, which begins once it is done: every answer lists the folder as it was after its request
// came. The sockets one listing answers are handed the same bytes, and a listing that reads as the
// answer some socket still holds hands out those bytes again. However many sockets ask, the server
// so makes one listing at a time and holds each distinct answer once.
class RecordingLister {
public:
    explicit RecordingLister(SystemRoot root) : root_(std::move(root)) {}
    // Ends the thread once the listing under way (if any) is done.
    ~RecordingLister() = default;
    RecordingLister(const RecordingLister&) = delete;
    RecordingLister& operator=(const RecordingLister&) = delete;

    // A listing of the folder that `settings` choose, made after now, delivered to the mailbox (if
    // it is still open then). The operating system's error, and nothing delivered, when the
    // thread cannot be started.
    tavrolune::Result<void> request(const args::Args& settings, std::weak_ptr<server::Mailbox> mailbox);

    // Listings made so far.
    std::size_t listings() const;

private:
    // Where a listing comes from: requests with the same source share one.
    struct Source {
        bool system = false;
        std::string storage_path;
        bool operator==(const Source&) const = default;
    };
    struct Request {
        Source source;
        std::weak_ptr<server::Mailbox> mailbox;
    };

    // The thread's.
    void run(const std::stop_token& stop);
    void list(const Source& source, const std::vector<std::weak_ptr<server::Mailbox>>& mailboxes);

    const SystemRoot root_;
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::vector<Request> waiting_;
    std::weak_ptr<const std::vector<std::uint8_t>> last_answer_;  // the thread's
    std::size_t listings_ = 0;
    // Last, so that it ends first.
    std::jthread thread_;
};

}  // namespace tavrolune_websrv
