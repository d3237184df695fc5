#include "tavrolune-websrv/src/pages.hpp"

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "tavrolune-core/src/log.hpp"
#include "tavrolune-core/src/text.hpp"
#include "tavrolune-websrv/src/server/files.hpp"

namespace tavrolune_websrv::pages {

namespace {

constexpr std::string_view kLogTarget = "tavrolune_websrv";

// One "/" between base and part, none added when the base ends in one.
std::string join(std::string_view base, std::string_view part) {
    std::string out(base);
    if (!out.ends_with('/')) out += '/';
    out += part;
    return out;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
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

// The page of the document root, or the document root itself when it is not a directory.
std::string page_path(const ServerContext& context, std::string_view page) {
    const std::string& root = context.args.docroot;
    return is_directory(root) ? join(root, page) : root;
}

server::Response serve_file(const std::string& path, const server::Request& request) {
    auto file = server::NamedFile::open(path);
    if (!file) return server::io_error_response(file.error());
    return std::move(*file).respond(request);
}

}  // namespace

server::Response serve_index(const ServerContext& context, const server::Request& request) {
    const std::string path = page_path(context, "index.html");
    tavrolune::log::debug(kLogTarget, "{}", tavrolune::quote_text(path));
    auto file = server::NamedFile::open(path);
    if (!file) {
        tavrolune::log::error(kLogTarget, "Index file not found");
        return server::Response::with_type(404, "text/plain; charset=utf-8", "Index file not found");
    }
    return std::move(*file).respond(request);
}

server::Response serve_settings(const ServerContext& context, const server::Request& request) {
    const std::string path = page_path(context, "config/settings.html");
    tavrolune::log::debug(kLogTarget, "{}", tavrolune::quote_text(path));
    return serve_file(path, request);
}

server::Response serve_static_file(const ServerContext& context, const server::Request& request) {
    const std::string_view name = request.param("file");
    if (!leaves_root(name)) {
        const std::string first = join(context.args.docroot, name);
        if (is_regular_file(first)) return serve_file(first, request);
        const std::string second = first + ".html";
        if (is_regular_file(second)) return serve_file(second, request);
    }
    // The name comes from the request: sent as plain text, it can never be taken for a page.
    return server::Response::with_type(404, "text/plain; charset=utf-8",
                                       "File " + std::string(name) + " not found");
}

}  // namespace tavrolune_websrv::pages
