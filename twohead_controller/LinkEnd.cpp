#include "twohead_controller/LinkEnd.h"

#include "utils/Thread.h"

LinkEnd::LinkEnd(const char* name, uint16_t port, const LinkSettings& settings, uint32_t retryMs)
    : server_(name, port), retryMs_(retryMs)
{
    server_.SetBindAddress(settings.bindAddress);
    server_.SetAllowedPeer(settings.guiAddress);
}

void LinkEnd::RequestDisconnect()
{
    acceptRequest_ = false;
    connected_ = false;
    disconnecting_ = true;
    disconnectRequest_ = true;
    // Wakes the link's thread from a read that would otherwise wait out its 10 s time-out.
    server_.Close();
}

void LinkEnd::ServeRequests(Thread& thread)
{
    if (disconnectRequest_.load()) {
        connected_ = false;
        server_.Close();
        disconnecting_ = false;
        disconnectRequest_ = false;
    }
    if (acceptRequest_.load()) {
        while (!thread.StopRequested() && acceptRequest_.load()) {
            if (server_.Open(kReceiveTimeoutMs)) {
                connected_ = true;
                acceptRequest_ = false;
                return;
            }
            thread.SleepFor(retryMs_);
        }
    }
}
