#include "lookup_worker.h"

#include <condition_variable>
#include <deque>

#include "worker_thread.h"

struct LookupWorker::Shared {
    explicit Shared(Handover& h) : handover(&h) {}

    std::mutex mutex;
    std::condition_variable_any changed;
    std::deque<Job> jobs;   // under mutex
    bool inLookup = false;  // under mutex, with the stop checked beside it
    bool serving = false;   // under mutex: the thread takes jobs
    bool refused = false;   // the thread's own: a hand-over was refused

    // Empty once the owner has gone; held through every hand-over, so the owner waits for
    // the one in progress (its stop ends it) before it empties this.
    std::mutex linkMutex;
    Handover* handover;
};

namespace {

// Takes jobs until the stop, or until a hand-over is refused: the hand-over is cancelled for
// shutdown, and no answer could reach the owner any more.
void serve(const std::shared_ptr<LookupWorker::Shared>& shared, const std::stop_token& stop) {
    LookupWorker::Context context(*shared, stop);
    for (;;) {
        LookupWorker::Job job;
        {
            std::unique_lock lock(shared->mutex);
            if (shared->refused ||
                !shared->changed.wait(lock, stop, [&] { return !shared->jobs.empty(); })) {
                shared->serving = false;
                return;
            }
            job = std::move(shared->jobs.front());
            shared->jobs.pop_front();
        }
        job(context);
    }
}

}  // namespace

LookupWorker::LookupWorker(Handover& handover) : m_shared(std::make_shared<Shared>(handover)) {}

LookupWorker::~LookupWorker() {
    m_ownerThread.requireOrAbort();
    if (!m_thread.joinable()) return;
    // Ends the wait for a job, and a hand-over in progress.
    m_thread.request_stop();
    {
        const std::lock_guard lock(m_shared->linkMutex);
        m_shared->handover = nullptr;
    }
    bool blocked = false;
    std::deque<Job> dropped;
    {
        const std::lock_guard lock(m_shared->mutex);
        blocked = m_shared->inLookup;
        dropped.swap(m_shared->jobs);
    }
    // Not in a lookup: on its way out, and joined. In one: it ends by itself when the lookup
    // returns, and nobody waits for that.
    if (blocked)
        m_thread.detach();
    else
        m_thread.join();
}

void LookupWorker::post(Job job) {
    m_ownerThread.require();
    {
        const std::lock_guard lock(m_shared->mutex);
        m_shared->jobs.push_back(std::move(job));
        if (m_shared->serving) {
            m_shared->changed.notify_one();
            return;
        }
        m_shared->serving = true;
        m_shared->refused = false;
    }
    // A thread that ended after a refused hand-over is on its way out, outside any lookup.
    if (m_thread.joinable()) m_thread.join();
    try {
        m_thread = startThread([shared = m_shared](std::stop_token stop) { serve(shared, stop); });
    } catch (...) {
        const std::lock_guard lock(m_shared->mutex);
        m_shared->serving = false;
        throw;
    }
}

bool LookupWorker::Context::beginLookup() {
    // With the stop checked under the same lock as the owner reads the flag: the owner knows
    // whether the thread may be held up in a lookup.
    const std::lock_guard lock(m_shared.mutex);
    if (m_stop.stop_requested()) return false;
    m_shared.inLookup = true;
    return true;
}

void LookupWorker::Context::endLookup() noexcept {
    const std::lock_guard lock(m_shared.mutex);
    m_shared.inLookup = false;
}

bool LookupWorker::Context::handOver(CallRef call) {
    const std::lock_guard lock(m_shared.linkMutex);
    if (!m_shared.handover || !m_shared.handover->run(call, m_stop)) {
        m_shared.refused = true;
        return false;
    }
    return true;
}
