#pragma once
// The UDP side of the GPS time link: the vehicle sends each ZDA sentence as one datagram to each
// head's time port; the head receives on an address of its own and takes datagrams from the
// vehicle's address only. Error codes are the Windows Sockets numbers of platform/Socket.h.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace devices {

class UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // A socket for sending only. False with the error code.
    bool Open(uint16_t* error = nullptr);
    // A socket bound to bindAddress (dotted IPv4) and port (0 picks a free one). False with the
    // error code in *error and the failing step ("socket", "address", "bind") in *step.
    bool Bind(const std::string& bindAddress, uint16_t port, uint16_t* error = nullptr, const char** step = nullptr);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    uint16_t LocalPort() const;

    bool SetReceiveTimeout(uint32_t milliseconds);  // 0: wait for ever
    // One datagram (cut to the buffer). Bytes received, or -1 with the error code (time-out:
    // kSocketTimedOut). `from` gets the sender's dotted address.
    long ReceiveFrom(std::span<uint8_t> buffer, std::string& from, uint16_t* error = nullptr);
    // One datagram to address:port; false with the error code (a short send included).
    bool SendTo(const std::string& address, uint16_t port, std::span<const uint8_t> bytes, uint16_t* error = nullptr);
    // Wakes a thread blocked in ReceiveFrom.
    void Shutdown();

private:
    int fd_ = -1;
};

// True when `text` is a dotted IPv4 address.
bool IsDottedIPv4(const std::string& text);

}  // namespace devices
