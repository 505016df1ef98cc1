#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "handover.h"
#include "udp_server.h"

// What the handler calls of one endpoint share, on the main thread only.
struct Delivery {
    TUDPReadEvent handler;
    // Set while a handler call is in progress: the handler in progress must not be destroyed
    // under its own feet, so the new one takes over as soon as it has returned.
    std::optional<TUDPReadEvent> next;
    int inside = 0;  // handler calls in progress

    void set(TUDPReadEvent replacement) {
        if (inside > 0)
            next = std::move(replacement);
        else
            handler = std::move(replacement);
    }

    void takeOver() {
        if (!next || inside > 1) return;
        handler = std::move(*next);
        next.reset();
    }
};

// Reception on one thread, the reader, which never waits for the main thread. It takes
// everything waiting in the socket, a batch at a time, and packs it into the lot that fills;
// letting a lot go posts one call to the main thread (a wake-up there, and none for a post
// while one is pending). The main thread takes the whole lot in one swap and delivers it, a
// few milliseconds' worth per call, while the reader fills the other. So reading goes on
// while the main thread logs or paints, and the reader waits only when the main thread is a
// whole lot behind: nothing queues up without bound. A datagram costs no allocation once the
// lots have grown; what they grew to in a flood is given back once reception has been quiet
// for a while.
class UdpListener {
  public:
    // Starts the reader on `socket`, which stays the caller's and must outlive this.
    UdpListener(TIdUDPServer& owner, Handover& handover, Delivery& delivery, int socket,
                std::chrono::microseconds batchWindow);
    // Stops and joins the reader and withdraws a delivery still waiting in the hand-over, so
    // this is safe on the thread that serves hand-overs too (from inside a delivery, see
    // stopFromHandler).
    ~UdpListener();
    UdpListener(const UdpListener&) = delete;
    UdpListener& operator=(const UdpListener&) = delete;

    // Main thread: whether a delivery of this listener's is running right now. The hand-over
    // still touches its call when it returns, so the listener cannot go until then.
    bool inCall() const noexcept;

    // For a switch-off from inside the handler: the delivery in progress delivers nothing
    // more, and none follows. The reader never waits for the main thread, so it is joined
    // here, and the socket is free to close. Touches nothing of the endpoint's any more.
    void stopFromHandler() noexcept;

  private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};
