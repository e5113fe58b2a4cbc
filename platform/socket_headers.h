// The system's socket headers, in the order each system needs, for the
// platform layer's own files.
#pragma once

#ifdef _WIN32
// winsock2.h goes before windows.h, which would otherwise declare the old
// Winsock 1 interface that clashes with it.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
