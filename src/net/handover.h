#pragma once

#include <functional>
#include <stop_token>
#include <type_traits>
#include <utility>

// A non-owning reference to a callable, so that handing a call over costs no allocation.
class CallRef {
  public:
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, CallRef>>>
    CallRef(F& f) noexcept  // NOLINT(google-explicit-constructor)
        : m_object(static_cast<void*>(&f)), m_invoke([](void* o) { (*static_cast<F*>(o))(); }) {}

    void operator()() const { m_invoke(m_object); }

  private:
    void* m_object;
    void (*m_invoke)(void*);
};

// Runs a worker's call on the main thread while the worker waits. The workers never touch
// the window themselves; this is the only way their work reaches it.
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
};
