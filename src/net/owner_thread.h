#pragma once

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

// The thread an object was made on, the only one that may call it. A call from any other
// thread is the caller's fault, and fails loudly with std::logic_error rather than racing
// with the owner; from a destructor, which cannot throw, it ends the program.
class OwnerThread {
  public:
    // `rule` is what the error says.
    explicit OwnerThread(const char* rule) noexcept
        : m_thread(std::this_thread::get_id()), m_rule(rule) {}

    bool current() const noexcept { return std::this_thread::get_id() == m_thread; }
    void require() const {
        if (!current()) throw std::logic_error(m_rule);
    }
    // For a destructor, which cannot throw: the rule on standard error, and the end.
    void requireOrAbort() const noexcept {
        if (current()) return;
        std::fprintf(stderr, "%s\n", m_rule);
        std::abort();
    }

  private:
    std::thread::id m_thread;
    const char* m_rule;
};
