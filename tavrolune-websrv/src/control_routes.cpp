#include "tavrolune-websrv/src/control_routes.hpp"

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/text.hpp"
#include "tavrolune-websrv/src/pages.hpp"
#include "tavrolune-websrv/src/recording_lister.hpp"
#include "tavrolune-websrv/src/recordings.hpp"
#include "tavrolune-websrv/src/server/files.hpp"
#include "tavrolune-websrv/src/server/websocket.hpp"
#include "tavrolune-websrv/src/service_config.hpp"

namespace tavrolune_websrv::control_routes {

namespace {

// A download's body: the opened recording, read on the blocking pool.
class RecordingBody final : public server::BodySource {
public:
    explicit RecordingBody(DownloadFile file) : file_(std::move(file)) {}
    std::optional<std::uint64_t> length() const override { return file_.size(); }
    tavrolune::Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        return file_.read(buffer);
    }
    bool blocking() const override { return true; }

private:
    DownloadFile file_;
};

// The recording list: a text message asks the process's lister for a listing; one that comes
// while this socket's listing is made, or while its answer still waits to be sent, is dropped. The
// answer comes back through the mailbox, which the connection empties only once it has written
// what it had, so a peer that does not read holds at most one answer.
class McapListSession final : public server::WebSocketSession {
public:
    McapListSession(std::shared_ptr<AppState> state, std::shared_ptr<ServerContext> context)
        : state_(std::move(state)), context_(std::move(context)) {}

    void started(server::WebSocketContext& ws) override { mailbox_ = ws.mailbox(); }

    void handle(server::WebSocketContext& ws, const server::Incoming& item) override {
        using Kind = server::Incoming::Kind;
        switch (item.kind) {
            case Kind::Text:
                list(item.data);
                break;
            case Kind::Close:
                ws.send_close(item.close_code, item.data);
                break;
            case Kind::ProtocolError:
            case Kind::End:
                ws.stop();
                break;
            case Kind::Binary:
            case Kind::Continuation:
            case Kind::Ping:  // the connection answers it
            case Kind::Pong:
                break;
        }
    }

    void handle_mailbox(server::WebSocketContext& ws, server::Payload payload) override {
        listing_ = false;
        ws.send_shared_text(std::move(payload));
    }

private:
    void list(const std::string& message) {
        if (listing_) {
            tavrolune::log::debug(kLogTarget, "Dropped a listing request: one is under way");
            return;
        }
        tavrolune::log::debug(kLogTarget, "Received message: {}", tavrolune::escape_controls(message));
        if (auto asked = state_->lister->request(context_->args, mailbox_); !asked) {
            tavrolune::log::error(kLogTarget, "Could not list the recordings: {}", asked.error().to_string());
            return;
        }
        listing_ = true;
    }

    std::shared_ptr<AppState> state_;
    std::shared_ptr<ServerContext> context_;
    std::shared_ptr<server::Mailbox> mailbox_;
    bool listing_ = false;  // a listing is made or its answer waits to be sent
};

}  // namespace

server::Response response_of(Reply reply) {
    server::Response response(reply.status, std::move(reply.body));
    if (reply.content_type) response.headers.set("content-type", *reply.content_type);
    return response;
}

void download_recording(const std::shared_ptr<AppState>& state, const std::shared_ptr<ServerContext>& context,
                        server::Request& request, server::Responder respond) {
    auto checked = check_download(context->args, state->control.root, std::string(request.param("file")));
    if (!checked) {
        respond(response_of(std::move(checked.error())));
        return;
    }
    // The responder is handed to the job whole: std::function needs a copyable job, so it goes in
    // behind a shared pointer.
    auto responder = std::make_shared<server::Responder>(std::move(respond));
    server::run_blocking([path = std::move(*checked), responder] {
        auto file = open_download(path);
        if (!file) {
            (*responder)(response_of(std::move(file.error())));
            return;
        }
        server::Response response(200);
        response.headers.set("content-type", "application/octet-stream");
        response.source = std::make_unique<RecordingBody>(std::move(*file));
        (*responder)(std::move(response));
    });
}

server::Response serve_service_page(const ServerContext& context, const server::Request& request) {
    const std::string_view service = request.param("service");
    if (!is_plain_file_name(service))
        return server::io_error_response(
            tavrolune::os_error("service page " + tavrolune::escape_controls(service), ENOENT));
    auto [path, answer] = pages::answer_page(context, "config/" + std::string(service) + ".html", request);
    tavrolune::log::debug(kLogTarget, "{}", tavrolune::quote_text(path));
    if (!answer) return server::io_error_response(answer.error());
    return std::move(*answer);
}

server::Response mcap_ws(const server::Request& request, const std::shared_ptr<AppState>& state,
                         const std::shared_ptr<ServerContext>& context) {
    auto accepted = server::accept_websocket(request, std::make_shared<McapListSession>(state, context));
    if (!accepted) return std::move(accepted.error().response);
    return std::move(*accepted);
}

}  // namespace tavrolune_websrv::control_routes
