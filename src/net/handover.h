#pragma once

#include <functional>
#include <stop_token>
#include <utility>

#include "call_ref.h"

// Where a call waits in a hand-over's queue: the queue's own business.
struct HandoverLink {
    HandoverLink* previous = nullptr;
    HandoverLink* next = nullptr;
    bool posted = false;  // a PostedCall, else a worker waiting in run()
};

// A call handed to the main thread without its worker waiting for it: the worker posts it
// and goes on. The main thread runs it once for every post made before that run began;
// posts made while it runs (from inside it too) bring one run more. It lives in its owner,
// which withdraws it (Handover::withdraw) before it goes. For a worker that must never wait
// for the main thread, as one that reads ahead does; a wake-up of the main thread is then all
// a hand-over costs, and none is needed for a post while one is pending.
class PostedCall : private HandoverLink {
  public:
    explicit PostedCall(CallRef call) noexcept : m_call(call) { posted = true; }
    PostedCall(const PostedCall&) = delete;
    PostedCall& operator=(const PostedCall&) = delete;

  private:
    friend class HandoverQueue;
    enum class State { kIdle, kQueued, kRunning };

    CallRef m_call;
    // Under the queue's lock.
    State m_state = State::kIdle;
    bool m_again = false;      // posted while running: run once more
    bool m_withdrawn = false;  // no run any more
    bool m_waitedFor = false;  // its owner waits in withdraw() for the run in progress
};

// Runs a worker's call on the main thread while the worker waits: the one way work crosses
// from a worker to the main thread (docs/threads.md).
class Handover {
  public:
    virtual ~Handover() = default;

    // Blocks until the main thread has run `call`. An exception thrown by the call is
    // rethrown here, in the worker. Returns false without running the call once `stop` is
    // requested while the call still waits (the call is withdrawn, so whoever stops the
    // worker can join it even from the main thread), or once the hand-over has been
    // cancelled for shutdown; a worker then ends. A call that has already started is always
    // waited for.
    virtual bool run(CallRef call, std::stop_token stop) = 0;

    bool run(CallRef call) { return run(call, std::stop_token()); }

    // Main thread only: runs `work` on the main thread once the handed-over call in progress
    // has returned and its worker has been let go (outside a call: soon, from the main
    // thread's loop), as a deferred delete does. For what a call cannot do to its own
    // worker: end it. Work not run by shutdown is dropped, its state destroyed.
    virtual void afterCall(std::function<void()> work) = 0;

    // Any thread: asks for a run of `call` (see PostedCall); false, and nothing asked, once
    // the hand-over has been cancelled for shutdown.
    virtual bool post(PostedCall& call) = 0;
    // The owner of `call`, before it goes: a run still waiting is dropped, and no post brings
    // one any more. A run in progress on another thread is waited for; from inside that very
    // run (on the main thread) it is not, so the call must then outlive its run (afterCall).
    virtual void withdraw(PostedCall& call) = 0;
};
