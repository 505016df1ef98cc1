#pragma once

#include <type_traits>

// A non-owning reference to a callable taking nothing and returning nothing: passing a call
// on costs no allocation, and the callable must outlive every use of the reference.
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
