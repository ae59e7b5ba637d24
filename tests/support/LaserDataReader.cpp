/*
 * Reads laser-data packets from a socket, answers them with a bare NX header and detects when the
 * other side closes. ReadLaserData works in stages, since each header decides whether and how much
 * to read next; after a false return the stream may stand in the middle of a packet.
 */
#include "tests/support/LaserDataReader.h"

#include <array>

std::optional<LaserDataPacket> ReadLaserData(platform::Socket& socket, std::chrono::milliseconds timeout)
{
    LaserDataPacket packet;
    if (!ReadLaserData(socket, timeout, packet))
        return std::nullopt;
    return packet;
}

bool ReadLaserData(platform::Socket& socket, std::chrono::milliseconds timeout, LaserDataPacket& packet)
{
    socket.SetReceiveTimeout(static_cast<uint32_t>(timeout.count()));
    std::array<uint8_t, NXPacketHeader::kSize> nx{};
    std::array<uint8_t, NXLaserDataHeader::kSize> header{};
    if (!socket.ReceiveExact(nx))
        return false;
    packet.nx = NXPacketHeader::Read(nx);
    // The order matters: a wrong id or a length too short for the data header returns before more
    // bytes are taken.
    if ((packet.nx.id != NX_LASER_DATA_HEAD1 && packet.nx.id != NX_LASER_DATA_HEAD2) ||
        packet.nx.dataLength < NXLaserDataHeader::kSize || !socket.ReceiveExact(header))
        return false;
    packet.header = NXLaserDataHeader::Read(header);
    if (!packet.header.Fits(packet.nx.dataLength))
        return false;
    // Sized only once Fits has accepted the header; with a byteCount of 0 there is nothing to
    // receive.
    packet.lines.resize(packet.header.byteCount);
    return packet.lines.empty() || socket.ReceiveExact(packet.lines);
}

bool SendLaserDataAck(platform::Socket& socket, uint16_t id)
{
    NXPacketHeader ack;
    ack.id = id;
    std::array<uint8_t, NXPacketHeader::kSize> bytes{};
    ack.Write(bytes);
    return socket.SendAll(bytes);
}

bool ClosedByHead(platform::Socket& socket, std::chrono::milliseconds timeout)
{
    socket.SetReceiveTimeout(static_cast<uint32_t>(timeout.count()));
    // Data that arrives before the close is read and thrown away.
    std::array<uint8_t, 4096> scratch{};
    for (;;) {
        uint16_t error = 0;
        const long n = socket.ReceiveSome(scratch, &error);
        if (n == 0)
            return true;
        // An error other than the time-out also counts as closed.
        if (n < 0)
            return error != platform::kSocketTimedOut;
    }
}
