#include "tavrolune-websrv/src/pages.hpp"

#include <string>
#include <string_view>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/text.hpp"
#include "tavrolune-websrv/src/log_target.hpp"
#include "tavrolune-websrv/src/server/document_root.hpp"
#include "tavrolune-websrv/src/server/files.hpp"

namespace tavrolune_websrv::pages {

namespace {

// One "/" between base and part, none added when the base ends in one.
std::string join(std::string_view base, std::string_view part) {
    std::string out(base);
    if (!out.ends_with('/')) out += '/';
    out += part;
    return out;
}

// A name that could reach outside the document root: absolute, or with a ".." segment. A NUL
// cannot be part of a file name at all.
bool leaves_root(std::string_view name) {
    if (name.starts_with('/') || name.find('\0') != std::string_view::npos) return true;
    std::size_t start = 0;
    while (start <= name.size()) {
        const auto slash = name.find('/', start);
        const std::string_view segment =
            name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment == "..") return true;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return false;
}

// Whether an open failed because nothing of that name is there beneath the root: missing, a
// file where a directory should be, or a link that leads out (which counts as not there).
bool not_there(const tavrolune::Error& error) {
    const int err = tavrolune::os_error_of(error);
    return err == ENOENT || err == ENOTDIR || err == EXDEV || err == ELOOP || err == EISDIR || err == EINVAL;
}

}  // namespace

PageAnswer answer_page(const ServerContext& context, std::string_view page, const server::Request& request) {
    server::DocumentRoot& root = *context.files;
    if (!root.is_directory()) {
        auto file = server::NamedFile::open(root.path());
        if (!file) return {root.path(), std::move(file).error()};
        return {root.path(), std::move(*file).respond(request)};
    }
    return {join(root.path(), page), root.respond(std::string(page), request)};
}

server::Response serve_index(const ServerContext& context, const server::Request& request) {
    auto [path, answer] = answer_page(context, "index.html", request);
    tavrolune::log::debug(kLogTarget, "{}", tavrolune::quote_text(path));
    if (!answer) {
        tavrolune::log::error(kLogTarget, "Index file not found");
        return server::Response::with_type(404, "text/plain; charset=utf-8", "Index file not found");
    }
    return std::move(*answer);
}

server::Response serve_settings(const ServerContext& context, const server::Request& request) {
    auto [path, answer] = answer_page(context, "config/settings.html", request);
    tavrolune::log::debug(kLogTarget, "{}", tavrolune::quote_text(path));
    if (!answer) return server::io_error_response(answer.error());
    return std::move(*answer);
}

server::Response serve_static_file(const ServerContext& context, const server::Request& request) {
    const std::string_view name = request.param("file");
    // Answered from beneath the document root: no link inside it leads anywhere else.
    if (!leaves_root(name) && context.files->is_directory()) {
        std::string relative(name);
        for (int candidate = 0; candidate < 2; ++candidate) {
            if (candidate == 1) relative += ".html";
            auto answer = context.files->respond(relative.empty() ? "." : relative, request);
            if (answer) return std::move(*answer);
            if (!not_there(answer.error())) return server::io_error_response(answer.error());
        }
    }
    // No byte of the request is sent back: the answer can never carry what a request put there.
    return server::Response::with_type(404, "text/plain; charset=utf-8", "File not found");
}

}  // namespace tavrolune_websrv::pages
