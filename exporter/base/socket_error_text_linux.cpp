// A socket error's text on Linux: the system's own, which says it well.
#include "exporter/base/socket_error_text.h"

std::string socket_error_text(const boost::system::error_code& error) {
    return error.message();
}
