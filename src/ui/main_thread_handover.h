#pragma once

#include <QObject>
#include <chrono>

#include "handover_queue.h"
#include "unique_fd.h"

class QSocketNotifier;

// The main thread's end of every worker's call: the hand-over queue served from the event
// loop. A worker wakes the main thread only when it is not already serving requests; the
// main thread runs them one at a time, in order. While requests keep coming the main thread
// keeps running them (sleeping a moment for the next one), but never so long that input
// waits.
//
// The wake-up is an eventfd watched by the main thread's event loop rather than a posted
// event: no allocation per wake-up, and ThreadSanitizer sees the hand-off through the
// descriptor, where Qt's own locking is invisible to it.
class MainThreadHandover final : public QObject, public HandoverQueue {
  public:
    // Lives on, and serves, the thread that creates it.
    MainThreadHandover();
    // Cancels, then waits until no worker is inside run() any more.
    ~MainThreadHandover() override;
    MainThreadHandover(const MainThreadHandover&) = delete;
    MainThreadHandover& operator=(const MainThreadHandover&) = delete;

  protected:
    bool event(QEvent* event) override;
    void wake() noexcept override;

  private:
    void woken();
    void drain();

    UniqueFd m_wakeFd;  // without a descriptor to spare, a posted event wakes instead
    QSocketNotifier* m_wakeNotifier = nullptr;

    // Main thread only: when the last call returned, and whether the last slice ended with
    // requests still coming (its budget ran out) rather than with a linger that caught nothing.
    std::chrono::steady_clock::time_point m_lastServed{};
    bool m_lingerPays = false;
};
