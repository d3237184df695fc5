#pragma once

#include <atomic>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/service-manager/manager.hpp"
#include "tavrolune-core/src/fd.hpp"
#include "tavrolune-core/src/result.hpp"

// The manager's socket: each connection brings one systemctl command line and gets back what it
// writes and its exit status. "run UNIT ARGUMENT..." starts the service with those arguments in
// place of its own, passes on its output as it comes and ends with the program's status; the
// service is stopped when the connection goes first.
//
// On the wire (one machine, so in its own byte order): the request is a count of words, then
// each word as its length and its bytes (4-byte lengths); the answer is a run of frames, each a
// kind byte ('o' standard output, 'e' standard error, 'x' the exit status), a 4-byte length and
// that many bytes; 'x' ends it with the status as 4 bytes.
namespace service_manager_host {

class Server {
public:
    // Listens on `socket` (a Unix socket made afresh there, for its owner only).
    static tavrolune::Result<std::unique_ptr<Server>> listen(Manager& manager,
                                                             const std::filesystem::path& socket);
    // Stops taking connections and waits for those that are answered: call it once the manager
    // has ended every run that a connection follows.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

private:
    Server(Manager& manager, tavrolune::UniqueFd listener, std::filesystem::path socket);
    void accept_loop();
    void serve(int connection);

    Manager& manager_;
    tavrolune::UniqueFd listener_;
    std::filesystem::path socket_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    struct Connection {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Connection> connections_;
    std::jthread acceptor_;
};

// Sends the command line to the manager at `socket` and writes what it answers to standard
// output and standard error: the command's exit status, 1 when the manager cannot be reached.
int request(const std::filesystem::path& socket, const std::vector<std::string>& arguments);

}  // namespace service_manager_host
