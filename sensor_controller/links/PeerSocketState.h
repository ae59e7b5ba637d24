// What the kernel knows of a connected socket's peer, looked at without reading or waiting:
// whether it has closed, when its last bytes came, how many wait unread, its address. Shared by
// CommServer's source files.
#pragma once

#include "platform/Socket.h"

#include <cstdint>
#include <string>

namespace comm_server_internal {

// True when the peer of a connected socket has closed its end (nothing read, nothing waited for).
// Bytes it sent before closing and nobody read do not make it look open: a topside that queued
// its links behind the one holding the sensor, sent its commands and went, has gone.
bool PeerClosed(const platform::Socket* socket);
// How long ago the last bytes arrived from a connected socket's peer (the kernel's count, in
// milliseconds); 0 while some of them wait unread, as the peer is then not the one that is
// silent, and when unknown.
int64_t SinceLastArrivalMs(const platform::Socket* socket);
// When the last bytes arrived from a connected socket's peer (wall clock, the kernel's count),
// whether or not they have been read; 0 when unknown.
int64_t LastArrivalAtMs(const platform::Socket* socket);
int UnreadBytes(const platform::Socket* socket);
// The dotted IPv4 address of a connected socket's peer; empty when unknown.
std::string PeerAddressOf(const platform::Socket* socket);

}  // namespace comm_server_internal
