#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "handover.h"
#include "ipv4_literal.h"
#include "owner_thread.h"

class TIdUDPServer;

// The received payload as the read handler sees it; valid for one handler call only.
class TIdBytesStream {
  public:
    std::int64_t Size() const { return static_cast<std::int64_t>(m_data.size()); }
    std::int64_t Position() const { return static_cast<std::int64_t>(m_position); }
    // Copies exactly `count` bytes from the current position; throws Exception otherwise.
    void ReadBuffer(void* buffer, std::size_t count);
    std::span<const std::uint8_t> bytes() const { return m_data; }

    void reset(std::span<const std::uint8_t> data) {
        m_data = data;
        m_position = 0;
    }

  private:
    std::span<const std::uint8_t> m_data;
    std::size_t m_position = 0;
};

// The endpoint's one binding, with the sender of the datagram being delivered.
struct TIdSocketHandle {
    std::string PeerIP;
    std::uint16_t PeerPort = 0;
};

using TUDPReadEvent =
    std::function<void(TIdUDPServer& sender, TIdBytesStream& data, TIdSocketHandle& binding)>;

// Host text to IPv4 address for SendDatagram; throws EIdSocketError (11001..11004) on failure.
// Replaceable so that tests never ask a real name server.
using HostResolver = std::function<Ipv4Bytes(const std::string& host)>;
Ipv4Bytes resolveHostWithSystem(const std::string& host);

// The UDP endpoint: one socket bound to 0.0.0.0:DefaultPort, receiving on a listener thread
// that reads ahead and hands what has arrived to the main thread, and sending from the same
// socket. The handler runs on the main thread, once per datagram, in arrival order. What a
// flood made the listener hold in memory goes back to the system once reception has been
// quiet for a second.
//
// Calling rules. Everything here is called on the main thread, the one that serves the
// hand-over (from any other a call fails with std::logic_error); the handler runs there too,
// and may call anything here on its own endpoint:
// - SetActive(false) from inside the handler: the rest of the datagrams read with the
//   current one are not delivered. The listener's thread ends at once; what is left of the
//   listener goes once the handler has returned, from the main thread's loop
//   (Handover::afterCall), so a handler that switches off and on again for every datagram
//   costs nothing that piles up.
// - Destroying the endpoint from inside its handler switches it off at once (the port is
//   free when the destructor returns, nothing more is delivered); what the call in progress
//   still holds, the handler itself included, goes once it has returned, as a deferred
//   delete does.
// - SetOnUDPRead from inside the handler: the handler in progress finishes; the new one
//   takes the next datagram, also one read together with the current one.
// - Switching off (SetActive(false), destruction) drops what the listener has read ahead
//   and not yet delivered, silently, as closing the socket drops what waits in it: up to
//   two lots of 16384 datagrams (or 4 MiB) each under a flood that the main thread cannot
//   keep up with. Datagrams whose handler call has begun are not affected.
class TIdUDPServer {
  public:
    explicit TIdUDPServer(Handover& handover);
    // Switches off: stops and joins the listener, closes the socket. Safe on the thread that
    // serves the hand-over, also while the listener waits in it, and from inside OnUDPRead
    // (see the rules above).
    ~TIdUDPServer();
    TIdUDPServer(const TIdUDPServer&) = delete;
    TIdUDPServer& operator=(const TIdUDPServer&) = delete;

    void SetDefaultPort(int port);  // low 16 bits; 0 lets the system pick (see BoundPort)
    void SetBroadcastEnabled(bool enabled);
    // How long a datagram that comes soon after the last batch may wait for others to join
    // it, so that a steady trickle costs one hand-over, and about two wake-ups of the
    // listener, per window instead of one a datagram. A datagram after a quiet window, and
    // a flood, go on at once. The window passes
    // its repaint interval: nothing waits longer than the next repaint would show it. 0 (the
    // default) hands every read over at once. Takes effect when the endpoint is switched on.
    void SetBatchWindow(std::chrono::microseconds window);
    void SetOnUDPRead(TUDPReadEvent handler);
    void SetResolver(HostResolver resolver);

    // While the window is being built, Active is only remembered; Loaded() applies it.
    void SetActive(bool active);
    bool Active() const;
    void Loaded();

    // Resolves host ("LOCALHOST", an IPv4 literal, else the resolver) and sends the bytes as
    // one datagram to the low 16 bits of port. Throws EIdSocketError, EIdPackageSizeTooBig
    // or EIdNotAllBytesSent.
    void SendDatagram(const std::string& host, std::int32_t port, const std::uint8_t* bytes,
                      std::int32_t count);

    // Resolves as SendDatagram does; exposed for tests and diagnostics.
    Ipv4Bytes ResolveHost(const std::string& host) const;

    // The local port the socket is bound to, 0 while switched off. With DefaultPort 0 the
    // system picks the port, and this is how to learn it.
    std::uint16_t BoundPort() const;

  private:
    class Impl;
    OwnerThread m_ownerThread{"TIdUDPServer is called on the main thread only"};
    std::unique_ptr<Impl> m_impl;
};
