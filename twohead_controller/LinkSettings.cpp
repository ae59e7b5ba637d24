/*
 * Reads the links' addresses and ports from environment variables and keeps a head's fixed ports
 * where none is named. FromEnvironment checks each value before it stores it; PortsForHead later
 * lays the stored ports over those of ForHead, so the two meet only there.
 */
#include "twohead_controller/LinkSettings.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>

namespace {

bool ParsePort(const std::string& text, uint16_t& port)
{
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so the end check refuses "2001x"; an
    // empty text, a leading blank or a sign gives an error code, and 70000 fails the range.
    if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535)
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}

bool IsDottedIPv4(const std::string& text)
{
    // inet_pton wants all four decimal parts: a host name or a short form such as "127.1" is
    // refused.
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

}  // namespace

LinkPorts LinkPorts::ForHead(uint32_t headNumber)
{
    if (headNumber == 1)
        return {2001, 2003, 2005};
    return {2002, 2004, 2006};
}

LinkPorts LinkSettings::PortsForHead(uint32_t headNumber) const
{
    LinkPorts ports = LinkPorts::ForHead(headNumber);
    ports.data = dataPort.value_or(ports.data);
    ports.control = controlPort.value_or(ports.control);
    ports.text = textPort.value_or(ports.text);
    return ports;
}

bool LinkSettings::FromEnvironment(LinkSettings& settings, std::string* error)
{
    auto fail = [error](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    for (auto [name, field] : {std::pair{"KVD_NX_BIND_ADDRESS", &settings.bindAddress},
                               std::pair{"KVD_NX_GUI_ADDRESS", &settings.guiAddress},
                               std::pair{"KVD_NX_VEHICLE_BIND_ADDRESS", &settings.vehicleBindAddress}}) {
        // A variable set to an empty text counts as unset. After a refusal the fields taken before
        // it stay changed, so settings is complete only on true.
        if (const char* text = std::getenv(name); text && *text) {
            if (!IsDottedIPv4(text))
                return fail(std::string(name) + "=" + text + " refused: a dotted IPv4 address is expected");
            *field = text;
        }
    }
    for (auto [name, field] : {std::pair{"KVD_NX_DATA_PORT", &settings.dataPort},
                               std::pair{"KVD_NX_CONTROL_PORT", &settings.controlPort},
                               std::pair{"KVD_NX_TEXT_PORT", &settings.textPort}}) {
        if (const char* text = std::getenv(name); text && *text) {
            uint16_t port = 0;
            if (!ParsePort(text, port))
                return fail(std::string(name) + "=" + text + " refused: a port from 1 to 65535 is expected");
            *field = port;
        }
    }
    return true;
}
