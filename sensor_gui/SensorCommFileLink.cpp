// SensorComm's file reception: the "Read Auto File Xfer Thread" on the file link.
#include "sensor_gui/SensorComm.h"

#include "platform/Socket.h"
#include "sensor_gui/ScanLog.h"
#include "utils/MessageSink.h"
#include "utils/NumberText.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace {

// A pull has no deadline of its own: the stream below decides how long a wait may last.
constexpr auto kNoDeadline = std::chrono::hours(24 * 365);

}  // namespace

// The file link as the pull reads it: the socket of one connection (a reconnection never feeds
// a pull begun on the old one). A receive time-out is waited through while the links are up,
// for as long as a scan takes to make its lines; once the last line record is in, the wait for
// the pitch/roll block and the trailer is bounded. A stop or a lost link ends any wait.
class SensorComm::FileLinkStream final : public ByteStream {
public:
    FileLinkStream(SensorComm& comm, std::shared_ptr<platform::Socket> socket)
        : comm_(comm), socket_(std::move(socket))
    {
    }

    long ReceiveSome(std::span<uint8_t> out, uint16_t& error) override
    {
        for (;;) {
            const long n = socket_->ReceiveSome(out, &error);
            if (n >= 0 || error != platform::kSocketTimedOut) {
                lastBytes_ = platform::Now();
                return n;
            }
            if (comm_.stop_ || comm_.linkLost_ || !comm_.connected_) {
                error = platform::kSocketShutDown;
                return -1;
            }
            if (ending_ && platform::Now() - lastBytes_ > std::chrono::milliseconds(comm_.options_.trailerWaitMs)) {
                // Not a time-out to the reader, which would wait on.
                stalled_ = true;
                error = platform::kSocketShutDown;
                return -1;
            }
        }
    }
    bool SendAll(std::span<const uint8_t> bytes, uint16_t& error) override { return socket_->SendAll(bytes, &error); }

    // From here on (the last line record is in) the waits are bounded.
    void Ending() { ending_ = true; }
    bool Stalled() const { return stalled_; }
    const platform::Socket* Socket() const { return socket_.get(); }

private:
    SensorComm& comm_;
    std::shared_ptr<platform::Socket> socket_;
    platform::SteadyTime lastBytes_ = platform::Now();
    bool ending_ = false;
    bool stalled_ = false;
};

void SensorComm::Progress(int percent)
{
    if (listener_)
        listener_->OnTransferProgress(percent);
}

void SensorComm::FileTransferLoop()
{
    std::shared_ptr<platform::Socket> last;
    while (WaitConnected()) {
        std::shared_ptr<platform::Socket> socket = file_->SharedSocket();
        if (!socket) {
            Pause(kPassMs);
            continue;
        }
        // Requests left in flight by a cancelled recording are answered on their connection
        // only.
        if (socket != last)
            pull_.ResetConnection();
        last = socket;
        FileLinkStream stream(*this, socket);
        // The pull asks for the pitch/roll block once every line record is in.
        class Target final : public RecordingTarget {
        public:
            Target(XferFile& file, FileLinkStream& stream, std::atomic<bool>& receiving)
                : file_(file), stream_(stream), receiving_(receiving)
            {
            }
            bool Begin(const TransferOpening& o) override
            {
                began = true;
                receiving_ = true;
                return file_.Begin(o);
            }
            std::span<uint8_t> Buffer(Part part, uint64_t index, std::size_t size) override
            {
                if (part == Part::PitchRoll || part == Part::Trailer)
                    stream_.Ending();
                return file_.Buffer(part, index, size);
            }
            bool Commit(Part part, uint64_t index) override { return file_.Commit(part, index); }

            bool began = false;

        private:
            XferFile& file_;
            FileLinkStream& stream_;
            std::atomic<bool>& receiving_;
        } target(*xfer_, stream, receiving_);
        // A controller that reports version-1 status sends no pitch/roll block. The pull may
        // start before the first status arrives, so the version is asked when the block is due.
        pull_.SetPitchRollQuery([this] { return statusVersion_ != 1; });
        const RecordingPullResult result = pull_.Pull(stream, target, kNoDeadline, kFileRequestWindow);
        if (stop_) {
            xfer_->Discard();
            receiving_ = false;
            break;
        }
        FinishTransfer(result, stream, target.began);
        receiving_ = false;  // after the archived name and count are stored
    }
}

void SensorComm::TransferResult(bool archived, const std::string& text)
{
    if (listener_)
        listener_->OnTransferResult(archived, text);
}

void SensorComm::FinishTransfer(RecordingPullResult result, const FileLinkStream& stream, bool began)
{
    if (result == RecordingPullResult::Reset) {
        xfer_->Discard();
        Progress(0);
        Log(kKindWarning, "Warning, Ethernet file cancelled");
        TransferResult(false, "Scan cancelled by the sensor: no file kept");
        cancel_ = true;
        return;
    }
    if (result == RecordingPullResult::Failed) {
        xfer_->Discard();
        // Waiting for the next recording when the link went: nothing was lost.
        if (!began && (linkLost_ || !connected_))
            return;
        Progress(0);
        // The controller closed its file link while no recording was on its way (it restarts
        // its links, or ends): no scan failed and nothing was lost; the links restart without
        // an error line and without a scan result.
        if (!began && pull_.FailureText().starts_with("announcement: link closed")) {
            if (file_->SharedSocket().get() == stream.Socket())
                SignalLinkLost();
            return;
        }
        if (!began)  // the announcement itself was no recording's, or broke off
            Log(kKindError, "ERROR: file transfer from QX Sensor failed: %s", pull_.FailureText().c_str());
        else if (!xfer_->Refusal().empty())
            Log(kKindError, "ERROR: file transfer from QX Sensor refused: %s", xfer_->Refusal().c_str());
        else if (stream.Stalled())
            Log(kKindError, "Ethernet file Xfer Timeout Error reading Pitch Roll ...");
        else if (!cancel_)
            Log(kKindError, "Ethernet file error receiving data (%s)", pull_.FailureText().c_str());
        if (cancel_)
            TransferResult(false, "Scan stopped: no file kept");
        else
            TransferResult(false, "Scan failed: the transfer broke off (" +
                                      (!xfer_->Refusal().empty() ? xfer_->Refusal() : pull_.FailureText()) + ")");
        // The controller's end of the transfer is now out of step with ours (or gone): a new
        // set of links starts both afresh. A link already dropped for a restart is not reported
        // again (that would restart the links it is making).
        if (file_->SharedSocket().get() == stream.Socket())
            SignalLinkLost();
        return;
    }
    if (cancel_) {
        xfer_->Discard();
        Progress(0);
        Log(kKindWarning, "Warning, received file not archived: the scan was stopped");
        TransferResult(false, "Scan stopped: no file kept");
        return;
    }
    const double megabytes = double(xfer_->BytesReceived()) / 1'000'000.0;
    const XferFile::MoveResult moved = xfer_->MoveToArchive();
    Progress(0);
    if (!moved.archived) {
        Log(kKindError, "ERROR: received file not archived: %s", moved.why.c_str());
        Log(kKindError, "     The recording is kept as %s", moved.path.c_str());
        if (listener_)
            listener_->OnAlert("ERROR: received file not archived: " + moved.why + "\nThe recording is kept as " +
                               moved.path.string());
        TransferResult(false, "Scan not archived: " + moved.why + "; kept as " + moved.path.string());
        ++quarantined_;
        return;
    }
    Log(kKindInfo, "Created File: %s", moved.path.c_str());
    store_.SetText(moved.path.string());
    const std::string size = numtext::Fixed(megabytes, 2);
    Log(kKindInfo, "Ethernet File XFer complete, %s MBytes", size.c_str());
    if (ScanLog* log = scanLog_.load())
        log->LogArchivedFile(moved.path);
    TransferResult(true, "Scan complete: " + moved.path.filename().string() + ", " + size + " MB");
    ++archived_;  // last: whoever counts sees the name stored and the scan-log line written
}
