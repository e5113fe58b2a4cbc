// The text of a socket error in the exporter's messages: the system's own,
// and on Windows the error's name too, since Wine has no text for most.
#pragma once

#include <string>

#include "exporter/core/asio.h"

// The system's text; on Windows, a Windows Sockets error also gets its name,
// "TEXT (WSAEADDRINUSE)", or "WSAEADDRINUSE: address already in use" where
// the system has no text for it.
std::string socket_error_text(const boost::system::error_code& error);
