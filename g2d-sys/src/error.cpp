#include "g2d-sys/src/error.hpp"

#include "tavrolune-core/src/text.hpp"

namespace g2d_sys {

using tavrolune::Error;

G2DError G2DError::system(int err) { return G2DError{tavrolune::os_error("", err), true}; }

std::string G2DError::to_string() const {
    return system_ ? tavrolune::os_error_text(error_) : error_.to_string();
}

Error G2DError::to_error() const {
    if (!system_) return error_;
    return Error{error_.kind, to_string()};
}

}  // namespace g2d_sys
