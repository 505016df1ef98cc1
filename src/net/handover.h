#pragma once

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
};
