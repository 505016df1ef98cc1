#include "wake_event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

WakeEvent::WakeEvent() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WakeEvent::signal() noexcept {
    const std::uint64_t one = 1;
    // Can only fail when the counter is about to overflow, and then it is signalled already.
    [[maybe_unused]] const auto written = ::write(m_fd.get(), &one, sizeof one);
}

void WakeEvent::clear() noexcept {
    std::uint64_t count = 0;
    // Non-blocking: an event that is not signalled stays as it is.
    [[maybe_unused]] const auto read = ::read(m_fd.get(), &count, sizeof count);
}
