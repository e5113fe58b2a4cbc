// Running out of file descriptors, which the process shares: every socket
// the exporter could not make for want of one is counted by where it was
// wanted, for /metrics, and said in the log, at most once every few seconds
// however often it happens.
#pragma once

#include <cstdint>

#include "exporter/core/asio.h"

enum class descriptor_use { connection, probe };
inline constexpr int descriptor_use_count = 2;

// Whether `error` says the process or the system has no descriptor left.
bool out_of_descriptors(const boost::system::error_code& error);

// Counts and logs a socket not made for `use`.
void note_out_of_descriptors(descriptor_use use);

std::uint64_t out_of_descriptors_count(descriptor_use use);
