#pragma once

#include "unique_fd.h"

// A descriptor that a waiting thread polls beside its socket, so that whoever stops the
// thread can end its wait at once instead of letting the poll period run out.
class WakeEvent {
  public:
    // Without a descriptor to spare the event is not valid(), and errno says why.
    WakeEvent();

    bool valid() const noexcept { return m_fd.valid(); }
    int fd() const noexcept { return m_fd.get(); }

    // Stays signalled once set: the poll keeps returning until its thread has ended, or
    // until it clears it.
    void signal() noexcept;
    // Unsignalled again, for an event that tells more than a stop. The waiting thread clears
    // it before it looks at what it was woken for, so that a signal after the look is kept.
    void clear() noexcept;

  private:
    UniqueFd m_fd;
};
