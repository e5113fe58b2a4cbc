// Passwords as a web configuration holds them and as a client sends them:
// a bcrypt hash made with libcrypt, and the Authorization field of basic
// authentication.
#pragma once

#include <string>

// A bcrypt hash of `password`, of the least cost bcrypt takes unless told,
// to keep the tests quick; `prefix` names the variant ($2a$, $2b$ or $2y$).
// Empty when libcrypt has no such hash.
std::string bcrypt_of(const std::string& password, const char* prefix = "$2y$",
                      unsigned long cost = 4);

// The Authorization field of "USER:PASSWORD", as a client sends it.
std::string basic(const std::string& user_and_password);
