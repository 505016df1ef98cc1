#include "handover_queue.h"

#include <exception>
#include <stdexcept>
#include <utility>

namespace {

enum class State { kQueued, kRunning, kDone, kDropped };

}  // namespace

// Every field is guarded by the queue's mutex, except `error`, which the serving thread
// writes while the state says running and the worker reads once it says done.
struct HandoverQueue::Request : HandoverLink {
    explicit Request(CallRef c) : call(c) {}
    CallRef call;
    std::exception_ptr error;
    State state = State::kQueued;
};

HandoverQueue::HandoverQueue() : m_servingThread(std::this_thread::get_id()) {}

HandoverQueue::~HandoverQueue() {
    shutDown();
    // Deferred work may own workers of its own (a listener retired from inside its handler):
    // they have left run() by now, so ending them here waits for nothing of ours.
    m_deferred.clear();
}

void HandoverQueue::shutDown() {
    cancel();
    // A worker let go by cancel() may still be on its way out of run(), touching us.
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_inside == 0; });
}

bool HandoverQueue::cancelled() const {
    const std::lock_guard lock(m_mutex);
    return m_cancelled;
}

std::size_t HandoverQueue::queued() const {
    const std::lock_guard lock(m_mutex);
    return m_queued;
}

std::size_t HandoverQueue::served() const {
    const std::lock_guard lock(m_mutex);
    return m_served;
}

void HandoverQueue::requireServingThread() const {
    if (std::this_thread::get_id() != m_servingThread)
        throw std::logic_error("a hand-over is served by the thread that made it only");
}

bool HandoverQueue::run(CallRef call, std::stop_token stop) {
    if (std::this_thread::get_id() == m_servingThread) {
        // Waiting for ourselves would never end.
        if (cancelled()) return false;
        call();
        return true;
    }

    Request request(call);
    std::unique_lock lock(m_mutex);
    if (m_cancelled || stop.stop_requested()) return false;
    link(&request);
    ++m_inside;
    const bool mustWake = takeWake();
    // Told outside the lock, so that the serving thread does not wake only to wait for it.
    // The request is linked already, and the serving thread looks at the queue under the
    // lock before it leaves a slice, so it is not missed.
    lock.unlock();
    if (mustWake) wake();
    m_arrived.notify_all();
    lock.lock();

    m_changed.wait(lock, stop, [&] { return request.state != State::kQueued; });
    if (request.state == State::kQueued) {
        // Stopped while waiting: the call is withdrawn and never runs.
        unlink(&request);
        request.state = State::kDropped;
    }
    // A call already running is the serving thread's own work; it is always waited for.
    m_changed.wait(lock, [&] { return request.state != State::kRunning; });
    const bool ran = request.state == State::kDone;
    if (--m_inside == 0) m_changed.notify_all();
    lock.unlock();

    if (!ran) return false;
    if (request.error) std::rethrow_exception(request.error);
    return true;
}

void HandoverQueue::afterCall(std::function<void()> work) {
    requireServingThread();
    m_deferred.push_back(std::move(work));
    // Inside a call the work follows as soon as the call has returned; otherwise the
    // serving thread is asked to come round.
    if (m_callDepth > 0) return;
    std::unique_lock lock(m_mutex);
    const bool mustWake = !m_cancelled && takeWake();
    lock.unlock();
    if (mustWake) wake();
}

bool HandoverQueue::post(PostedCall& call) {
    std::unique_lock lock(m_mutex);
    if (m_cancelled || call.m_withdrawn) return false;
    switch (call.m_state) {
        case PostedCall::State::kQueued:
            return true;
        case PostedCall::State::kRunning:
            // The run in progress may have looked at its work already.
            call.m_again = true;
            return true;
        case PostedCall::State::kIdle:
            break;
    }
    link(&call);
    call.m_state = PostedCall::State::kQueued;
    const bool mustWake = takeWake();
    lock.unlock();
    if (mustWake) wake();
    m_arrived.notify_all();
    return true;
}

void HandoverQueue::withdraw(PostedCall& call) {
    std::unique_lock lock(m_mutex);
    call.m_withdrawn = true;
    call.m_again = false;
    if (call.m_state == PostedCall::State::kQueued) {
        unlink(&call);
        call.m_state = PostedCall::State::kIdle;
    }
    // On the serving thread a run in progress is the caller's own: it cannot be waited for.
    if (std::this_thread::get_id() == m_servingThread) return;
    if (call.m_state != PostedCall::State::kRunning) return;
    call.m_waitedFor = true;
    m_changed.wait(lock, [&] { return call.m_state != PostedCall::State::kRunning; });
}

void HandoverQueue::cancel() {
    {
        const std::lock_guard lock(m_mutex);
        m_cancelled = true;
        for (HandoverLink* entry = m_head; entry;) {
            HandoverLink* const next = entry->next;
            if (entry->posted)
                static_cast<PostedCall*>(entry)->m_state = PostedCall::State::kIdle;
            else
                static_cast<Request*>(entry)->state = State::kDropped;
            entry->previous = entry->next = nullptr;
            entry = next;
        }
        m_head = m_tail = nullptr;
        m_queued = 0;
    }
    m_changed.notify_all();
    m_arrived.notify_all();
}

void HandoverQueue::link(HandoverLink* entry) {
    entry->previous = m_tail;
    entry->next = nullptr;
    (m_tail ? m_tail->next : m_head) = entry;
    m_tail = entry;
    ++m_queued;
}

void HandoverQueue::unlink(HandoverLink* entry) {
    (entry->previous ? entry->previous->next : m_head) = entry->next;
    (entry->next ? entry->next->previous : m_tail) = entry->previous;
    entry->previous = entry->next = nullptr;
    --m_queued;
}

bool HandoverQueue::takeWake() {
    const bool mustWake = !m_inSlice && !m_wakePending;
    if (mustWake) m_wakePending = true;
    return mustWake;
}

bool HandoverQueue::beginSlice() {
    requireServingThread();
    const std::lock_guard lock(m_mutex);
    m_wakePending = false;
    if (m_inSlice) return false;
    m_inSlice = true;
    return true;
}

void HandoverQueue::endSlice() {
    std::unique_lock lock(m_mutex);
    m_inSlice = false;
    const bool mustWake = m_head && !m_cancelled && takeWake();
    lock.unlock();
    if (mustWake) wake();
}

bool HandoverQueue::serveOne() {
    requireServingThread();
    std::unique_lock lock(m_mutex);
    HandoverLink* const entry = m_head;
    if (!entry || m_cancelled) return false;
    unlink(entry);
    if (entry->posted) {
        runPosted(*static_cast<PostedCall*>(entry), lock);
        return true;
    }
    auto* const request = static_cast<Request*>(entry);
    request->state = State::kRunning;
    lock.unlock();

    ++m_callDepth;
    try {
        request->call();
    } catch (...) {
        request->error = std::current_exception();
    }
    --m_callDepth;

    lock.lock();
    // The last touch of the request: its worker may return and free it right after.
    request->state = State::kDone;
    ++m_served;
    // As in run(): the worker is told once the lock is free for it.
    lock.unlock();
    m_changed.notify_all();
    // Only now, with the worker let go: deferred work may wait for that worker to end.
    if (m_callDepth == 0) serveDeferred();
    return true;
}

// Runs a posted call that has just been unlinked, with m_mutex held on entry and not on
// return. Its owner may withdraw it meanwhile, but not free it: see withdraw().
void HandoverQueue::runPosted(PostedCall& call, std::unique_lock<std::mutex>& lock) {
    call.m_state = PostedCall::State::kRunning;
    call.m_again = false;
    lock.unlock();

    ++m_callDepth;
    try {
        call.m_call();
    } catch (...) {
        // Nobody waits for a posted call to hear of its failure; its owner handles its own.
    }
    --m_callDepth;

    lock.lock();
    if (call.m_again && !call.m_withdrawn && !m_cancelled) {
        // Posted again while it ran: once more, behind what waits already. The serving
        // thread is serving, so no wake-up is needed; endSlice() asks for one if the slice
        // ends before it comes round.
        link(&call);
        call.m_state = PostedCall::State::kQueued;
    } else {
        call.m_state = PostedCall::State::kIdle;
    }
    call.m_again = false;
    ++m_served;
    const bool waitedFor = std::exchange(call.m_waitedFor, false);
    lock.unlock();
    if (waitedFor) m_changed.notify_all();
    if (m_callDepth == 0) serveDeferred();
}

void HandoverQueue::serveDeferred() {
    requireServingThread();
    while (!m_deferred.empty()) {
        std::vector<std::function<void()>> work;
        work.swap(m_deferred);
        for (auto& item : work) {
            try {
                item();
            } catch (...) {
                // Clean-up that fails leaves nothing the serving thread could do about it.
            }
        }
    }
}

bool HandoverQueue::waitUntilQueued(std::size_t count, Clock::time_point deadline) {
    std::unique_lock lock(m_mutex);
    m_arrived.wait_until(lock, deadline, [&] { return m_queued >= count || m_cancelled; });
    return m_queued >= count && !m_cancelled;
}
