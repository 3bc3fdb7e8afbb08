// The device link (connect, logged writes), the receive task, and the cloud side it drives.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "set.h"

// Opens the device link with no-delay and keep-alive (15 s, then every 15 s). On failure prints
// "Error connecting: <error>" and returns no link.
std::unique_ptr<Link> ConnectedSocekt(const std::string& host, std::int64_t port);

// Prints the frame's bytes, writes them, prints a failure, then "[VALUE] Send!! ".
void WriteToServer(Link& link, std::span<const std::uint8_t> frame);

// The receive task: answers heartbeats, hands data frames on, for the rest of the process's life.
// Returns only when the link has failed (the caller then ends the process).
void ReadFromServer(Link& link);

// Set by the main task before it closes the link at shutdown, so that the read that fails because
// of it is not taken for a device failure.
extern std::atomic<bool> g_shutting_down;
