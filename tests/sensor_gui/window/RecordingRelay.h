/*
 * Forwards traffic between a client and the controller over three adjacent loopback ports and
 * records the client's commands. An accept thread per port pairs each incoming connection with a
 * new one to the matching controller port, then starts one forwarding thread for each direction.
 * Only client traffic on the first port is split into packets and logged; the rest is copied as
 * raw bytes. The log, the socket list and the connection threads share one mutex, while the stop
 * flag and link count are atomic. A free function then filters a recorded log for what followed
 * the stop command.
 */
#pragma once
// A recording relay for the emergency stop's end-to-end tests: what Tarnwick sends the
// controller, as the sensor gets it.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Socket.h"
#include "protocol/CommandIds.h"
#include "protocol/ECCmdPacket.h"
#include "protocol/PacketFraming.h"

namespace estoptest {

// Between Tarnwick and the controller on three consecutive loopback ports: passes every byte on,
// and keeps what Tarnwick sent on the command link, one entry a packet ("FullCFG", "Time", or
// the command id).
class RecordingRelay {
public:
    explicit RecordingRelay(uint16_t controllerBase) : target_(controllerBase)
    {
        // Port 0 lets the system choose a free port, but its two neighbours may be taken, so the
        // search repeats up to 50 times. If the first is 40000, then 40001 and 40002 must also
        // open; otherwise all three are dropped.
        for (int attempt = 0; attempt < 50 && !listeners_[0]; ++attempt) {
            auto first = platform::Socket::Listen("127.0.0.1", 0, 4);
            // Leaves room for base + 2 within 16 bits.
            if (!first || first->LocalPort() > 65000)
                continue;
            const uint16_t base = first->LocalPort();
            auto second = platform::Socket::Listen("127.0.0.1", base + 1, 4);
            auto third = platform::Socket::Listen("127.0.0.1", base + 2, 4);
            if (second && third) {
                listeners_[0] = std::move(first);
                listeners_[1] = std::move(second);
                listeners_[2] = std::move(third);
                base_ = base;
            }
        }
        // Starts only after all three listeners are stored, as each thread reads its own without a
        // lock. If no set of ports was found, base_ is still 0 and no thread starts.
        for (int i = 0; i < 3 && base_ != 0; ++i)
            acceptThreads_.emplace_back([this, i] { AcceptLoop(i); });
    }
    ~RecordingRelay()
    {
        // The order matters. The flag and the listener shutdown end the accept loops, and joining
        // those threads first means open_ and threads_ can then be walked without the lock.
        // Shutting the sockets down ends the forwarding threads, which use this object and so must
        // be joined before its members go.
        stop_ = true;
        for (auto& l : listeners_)
            if (l)
                l->Shutdown();
        for (std::thread& t : acceptThreads_)
            t.join();
        // No connection is added any more.
        for (auto& s : open_)
            s->Shutdown();
        for (std::thread& t : threads_)
            t.join();
    }
    // 0 when no three adjacent ports could be opened.
    uint16_t BasePort() const { return base_; }
    // Command links from Tarnwick not yet closed.
    int CommandLinksOpen() const { return commandLinks_.load(); }
    // Hands out a copy made under the lock, so a test can read it while the relay goes on
    // recording.
    std::vector<std::string> Seen() const
    {
        std::lock_guard hold(lock_);
        return seen_;
    }

private:
    // Lets PacketReader read from a platform socket. It holds only a reference, so the socket must
    // outlive it.
    struct Stream final : ByteStream {
        explicit Stream(platform::Socket& s) : socket(s) {}
        long ReceiveSome(std::span<uint8_t> out, uint16_t& error) override { return socket.ReceiveSome(out, &error); }
        bool SendAll(std::span<const uint8_t> bytes, uint16_t& error) override { return socket.SendAll(bytes, &error); }
        platform::Socket& socket;
    };

    void AcceptLoop(int which)
    {
        while (!stop_) {
            std::shared_ptr<platform::Socket> from = listeners_[which]->Accept();
            if (!from)
                return;
            std::shared_ptr<platform::Socket> to =
                platform::Socket::Connect("127.0.0.1", static_cast<uint16_t>(target_ + which));
            // With no controller to reach, the client's connection is ended but the port keeps
            // listening, so a later attempt can succeed.
            if (!to) {
                from->Shutdown();
                continue;
            }
            // The timeout makes a thread on a silent link wake every 200 ms and look at stop_.
            from->SetReceiveTimeout(200);
            to->SetReceiveTimeout(200);
            // Counted before the thread that will decrement it exists, so the count cannot dip
            // below zero.
            if (which == 0)
                ++commandLinks_;
            // Three accept threads may add connections at once, so both lists change under the
            // lock.
            std::lock_guard hold(lock_);
            open_.push_back(from);
            open_.push_back(to);
            // The captured shared pointers keep both sockets alive for the thread. Whichever
            // direction ends first shuts down both sockets, which makes the other direction end
            // too.
            threads_.emplace_back([this, from, to, which] {
                if (which == 0) {
                    Commands(*from, *to);
                    --commandLinks_;
                }
                else
                    Pump(*from, *to);
                from->Shutdown();
                to->Shutdown();
            });
            threads_.emplace_back([this, from, to] {
                Pump(*to, *from);
                from->Shutdown();
                to->Shutdown();
            });
        }
    }
    void Pump(platform::Socket& in, platform::Socket& out)
    {
        std::vector<uint8_t> buffer(64 * 1024);
        while (!stop_) {
            uint16_t error = 0;
            const long n = in.ReceiveSome(buffer, &error);
            // A timeout only means nothing arrived. Zero or any other negative result ends the
            // link, and it is tested before n is converted to an unsigned size.
            if (n < 0 && error == platform::kSocketTimedOut)
                continue;
            if (n <= 0 || !out.SendAll(std::span<const uint8_t>(buffer.data(), static_cast<std::size_t>(n))))
                return;
        }
    }
    // Tarnwick's command link: packet by packet, each recorded before it is passed on.
    void Commands(platform::Socket& in, platform::Socket& out)
    {
        Stream stream(in);
        // One reader serves the whole link, so what it holds between calls survives a timeout.
        PacketReader reader;
        while (!stop_) {
            PacketReader::Received packet;
            uint16_t error = 0;
            const PacketReader::Event event =
                reader.Next(stream, packet, error, platform::Now() + std::chrono::milliseconds(200));
            if (event == PacketReader::Event::TimedOut)
                continue;
            if (event != PacketReader::Event::Packet)
                return;
            std::string what;
            switch (packet.header.GetType()) {
            case PACKET_EC_CMD: {
                ECCmdPacket command;
                // Command 18 is recorded as "18". A packet that fails to parse is noted as such
                // and still forwarded unchanged.
                what = command.Parse(packet.bytes) == PacketResult::Ok
                           ? std::to_string(command.GetCommand().CommandId)
                           : "bad command";
                break;
            }
            case PACKET_FULL_CFG: what = "FullCFG"; break;
            default: what = "packet " + std::to_string(packet.header.GetType()); break;
            }
            {
                // Held only for the append, so a slow send does not block Seen() or the accept
                // threads.
                std::lock_guard hold(lock_);
                seen_.push_back(what);
            }
            if (!out.SendAll(packet.bytes))
                return;
        }
    }

    uint16_t target_;
    uint16_t base_ = 0;
    std::unique_ptr<platform::Socket> listeners_[3];
    std::atomic<bool> stop_{false};
    std::atomic<int> commandLinks_{0};
    mutable std::mutex lock_;
    std::vector<std::string> seen_;
    // Entries stay after their link has ended, until the relay itself is destroyed.
    std::vector<std::shared_ptr<platform::Socket>> open_;
    std::vector<std::thread> acceptThreads_;
    std::vector<std::thread> threads_;  // two a connection
};

// What the sensor got from the emergency stop's pan-tilt stop (18) on: anything but the stops
// (8, 18, 2), the ends of manual mode (6, 4) and the keep-alive (19), in order. `found` false
// when no 18 came at all.
inline std::vector<std::string> AfterTheStop(const std::vector<std::string>& seen, bool& found)
{
    std::vector<std::string> other;
    found = false;
    for (const std::string& s : seen) {
        // Every 18 takes this branch, so repeats are never listed. For example 5, 18, 8, 21, 19
        // gives just "21": the 5 came too early, and 8 and 19 are expected. An empty result is
        // meaningful only when `found` is true.
        if (s == "18")
            found = true;
        else if (found && s != "8" && s != "2" && s != "4" && s != "6" && s != "19")
            other.push_back(s);
    }
    return other;
}


}  // namespace estoptest
