#pragma once
// Where the GUI finds a head: its address and its three ports (the head listens, the GUI
// connects). Addresses are dotted IPv4 text, checked before use; both heads default to loopback.
#include <cstdint>
#include <string>

struct HeadPorts {
    uint16_t data = 0;
    uint16_t control = 0;
    uint16_t text = 0;

    // 2001/2003/2005 for head 1, 2002/2004/2006 for head 2.
    static HeadPorts Default(int head);
};

inline constexpr const char* kDefaultHeadAddress = "127.0.0.1";

// True for a dotted IPv4 address (four numbers 0..255, nothing else); host names and other
// text are refused.
bool IsHeadAddress(const std::string& text);
