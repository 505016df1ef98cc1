#include "wake_event.h"

#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

WakeEvent::WakeEvent() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!m_fd) throw std::system_error(errno, std::generic_category(), "eventfd");
}

void WakeEvent::signal() noexcept {
    const std::uint64_t one = 1;
    // Can only fail when the counter is about to overflow, and then it is signalled already.
    [[maybe_unused]] const auto written = ::write(m_fd.get(), &one, sizeof one);
}
