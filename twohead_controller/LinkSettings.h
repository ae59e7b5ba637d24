#pragma once
// Where the head's three links listen and whom they accept. Every link binds to one local
// address and accepts only the GUI's address, so no other host can start the lasers or set
// their power. Defaults: loopback only, and the head's ports (head 1: data 2001, control 2003,
// text 2005; any other head: 2002, 2004, 2006). The environment may change each of them.
#include <cstdint>
#include <optional>
#include <string>

struct LinkPorts {
    uint16_t data = 2001;
    uint16_t control = 2003;
    uint16_t text = 2005;

    static LinkPorts ForHead(uint32_t headNumber);
};

struct LinkSettings {
    std::string bindAddress = "127.0.0.1";
    std::string guiAddress = "127.0.0.1";
    // Where the vehicle's CTD and time ports listen; empty: bindAddress. On a bench where both
    // heads share one machine, head 2 takes its own loopback address here, so that both keep the
    // CTD and time ports a head has on the vehicle's network.
    std::string vehicleBindAddress;
    // Set when the environment names them; otherwise the head's ports.
    std::optional<uint16_t> dataPort, controlPort, textPort;

    LinkPorts PortsForHead(uint32_t headNumber) const;

    const std::string& VehicleBindAddress() const
    {
        return vehicleBindAddress.empty() ? bindAddress : vehicleBindAddress;
    }

    // KVD_NX_BIND_ADDRESS, KVD_NX_GUI_ADDRESS, KVD_NX_VEHICLE_BIND_ADDRESS (dotted IPv4), KVD_NX_DATA_PORT,
    // KVD_NX_CONTROL_PORT, KVD_NX_TEXT_PORT (1..65535). False, with the reason in *error, for a
    // value that is not one.
    static bool FromEnvironment(LinkSettings& settings, std::string* error);
};
