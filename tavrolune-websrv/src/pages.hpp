#pragma once

#include <string>
#include <string_view>

#include "tavrolune-core/src/result.hpp"
#include "tavrolune-websrv/src/context.hpp"
#include "tavrolune-websrv/src/server/files.hpp"
#include "tavrolune-websrv/src/server/http.hpp"

// The browser application's files under the document root.
namespace tavrolune_websrv::pages {

// A page of the application and the path it is logged by: `page` answered from beneath the
// document root when that is a directory (no link leads out of it), else the document root itself.
struct PageAnswer {
    std::string path;
    tavrolune::Result<server::Response> answer;
};
PageAnswer answer_page(const ServerContext& context, std::string_view page, const server::Request& request);

// GET /: index.html of the document root (or the document root itself when it names a file);
// 404 "Index file not found" when it cannot be opened.
server::Response serve_index(const ServerContext& context, const server::Request& request);
// GET /settings: config/settings.html the same way; a failure answers with its I/O error.
server::Response serve_settings(const ServerContext& context, const server::Request& request);
// GET /{file:.*}: the file, else the file with ".html" added; never outside the document root
// (an absolute name or one with a ".." segment is not looked for); 404 "File <name> not found".
server::Response serve_static_file(const ServerContext& context, const server::Request& request);

}  // namespace tavrolune_websrv::pages
