// Basic authentication as a request brings it (RFC 7617): the user name and
// the password of an Authorization field, read with no I/O. Whether they
// match is the password checker's to say.
#pragma once

#include <string>
#include <string_view>

struct basic_credentials {
    std::string user;
    std::string password;
};

// Reads "Basic BASE64" (the scheme's name in any case). Returns false for
// another scheme, Base64 that does not read whole, or no colon between the
// name and the password.
bool read_basic_credentials(std::string_view field, basic_credentials& credentials);
