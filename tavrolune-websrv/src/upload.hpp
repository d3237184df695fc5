#pragma once

#include "tavrolune-websrv/src/control_support.hpp"

namespace tavrolune_websrv {

// GET /get-upload-credentials: the URL, JWT and TOPIC settings of the uploader's settings file,
// read afresh at every request. The token goes to the reply only, never to a log line.
Reply get_upload_credentials(const SystemRoot& root);

}  // namespace tavrolune_websrv
