#include "sensor_controller/links/WindDownHold.h"

#include "protocol/CommandIds.h"
#include "protocol/ECCmdPacket.h"
#include "protocol/PacketHdr.h"

#include <cstdio>

namespace {


bool CommandOf(std::span<const uint8_t> packet, uint8_t& id)
{
    ECCmdPacket command;  // its parse refuses every other packet type
    if (command.Parse(packet) != PacketResult::Ok)
        return false;
    id = command.GetCommand().CommandId;
    return true;
}

}  // namespace

// Held commands the stop undoes: run after it they would undo the stop.
bool WindDownHold::Countermands(uint8_t stopId, const ECCmd& held)
{
    const uint8_t heldId = held.CommandId;
    switch (static_cast<EcCommand>(stopId)) {
        // A scan start switches the laser on: one held before the laser off would fire after it.
        case EcCommand::LaserOff: return heldId == ToByte(EcCommand::LaserOn) || heldId == ToByte(EcCommand::StartScan);
        case EcCommand::StopScan: return heldId == ToByte(EcCommand::StartScan);
        case EcCommand::PanTiltStop:
            return heldId == ToByte(EcCommand::PanTiltMove) || heldId == ToByte(EcCommand::PanTiltHome);
        // A power-on clears the emergency stop as the unit starts: asked before the stop, it must
        // not act after it. A power-off only makes the unit safer and keeps its place.
        case EcCommand::PanTiltEStop:
            return heldId == ToByte(EcCommand::PanTiltMove) || heldId == ToByte(EcCommand::PanTiltHome) ||
                   (heldId == ToByte(EcCommand::PanTiltPower) && held.OnOff != 0);
        default: return false;
    }
}

WindDownHold::Overtaken WindDownHold::Overtake(uint8_t stopId, std::deque<std::vector<uint8_t>>& waiting)
{
    Overtaken result;
    bool droppedStart = false;
    auto dropWhere = [&](uint8_t asStop) {
        for (auto it = waiting.begin(); it != waiting.end();) {
            ECCmdPacket command;
            if (command.Parse(*it) == PacketResult::Ok && Countermands(asStop, command.GetCommand())) {
                const ECCmd held = command.GetCommand();
                droppedStart = droppedStart || held.CommandId == ToByte(EcCommand::StartScan);
                result.eStopSets = result.eStopSets || (stopId == ToByte(EcCommand::PanTiltEStop) &&
                                                        held.CommandId == ToByte(EcCommand::PanTiltPower));
                it = waiting.erase(it);
                ++result.dropped;
            } else {
                ++it;
            }
        }
    };
    dropWhere(stopId);
    // The dropped scan would have ended with its laser off: that laser off acts now, and drops
    // what it undoes, as a laser off read in its place.
    if (stopId == ToByte(EcCommand::StopScan) && droppedStart) {
        result.laserOff = true;
        dropWhere(ToByte(EcCommand::LaserOff));
    }
    return result;
}

bool WindDownHold::IsStopCommand(uint8_t commandId)
{
    switch (static_cast<EcCommand>(commandId)) {
        case EcCommand::LaserOff:
        case EcCommand::StopScan:
        case EcCommand::PanTiltStop:
        case EcCommand::PanTiltEStop:
        case EcCommand::Shutdown:
            return true;
        default:
            return false;
    }
}

std::string WindDownHold::NameOf(std::span<const uint8_t> packet)
{
    uint8_t id = 0;
    if (CommandOf(packet, id)) {
        const char* name = CommandName(id);
        return name ? name : "Command " + std::to_string(id);
    }
    PacketHdr header;
    if (packet.size() >= PacketHdr::kSize &&
        PacketHdr::Check(packet.first(PacketHdr::kSize), header) == PacketResult::Ok) {
        switch (header.GetType()) {
            case PACKET_DIGITIZER_CFG: return "Digitizer configuration";
            case PACKET_SCANNER_CFG: return "Scanner configuration";
            case PACKET_FULL_CFG: return "Scan configuration";
            case PACKET_TIME: return "Time";
            case PACKET_ENV: return "Job settings";
            default: return "Packet type " + std::to_string(header.GetType());
        }
    }
    return "Packet";
}

WindDownHold::Outcome WindDownHold::Take(std::span<const uint8_t> packet)
{
    Outcome outcome;
    uint8_t id = 0;
    const bool command = CommandOf(packet, id);
    if (command && IsStopCommand(id)) {
        outcome.verdict = Verdict::Stop;
        outcome.overtaken = Overtake(id, held_);
        outcome.countermanded = outcome.overtaken.dropped;
        return outcome;
    }
    char text[128];
    if (held_.size() >= capacity_) {
        outcome.verdict = Verdict::Dropped;
        if (dropped_++ == 0) {
            std::snprintf(text, sizeof text,
                          "WARNING: more than %zu commands wait for the stopped scan's end: later ones are dropped "
                          "(stops still act)",
                          capacity_);
            outcome.notice = text;
        }
        return outcome;
    }
    held_.emplace_back(packet.begin(), packet.end());
    outcome.verdict = Verdict::Held;
    // The keep-alive comes every second and changes nothing: not worth a word.
    if (command && id == ToByte(EcCommand::Command19))
        return outcome;
    if (told_ < kNamedNotices) {
        std::snprintf(text, sizeof text, "%s waits: the scan the lost link stopped is still ending",
                      NameOf(packet).c_str());
        outcome.notice = text;
    } else if (told_ == kNamedNotices) {
        outcome.notice = "Further commands wait for the stopped scan's end";
    }
    ++told_;
    return outcome;
}

std::vector<uint8_t> WindDownHold::PopFront()
{
    if (held_.empty())
        return {};
    std::vector<uint8_t> bytes = std::move(held_.front());
    held_.pop_front();
    return bytes;
}

std::size_t WindDownHold::Clear()
{
    held_.clear();
    told_ = 0;
    const std::size_t dropped = dropped_;
    dropped_ = 0;
    return dropped;
}
