#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include "call_ref.h"
#include "handover.h"
#include "owner_thread.h"

// A worker thread for name lookups. No stop can cut a lookup short, and a name server that
// never answers holds one for many seconds, so the owner does not wait for a lookup when it
// goes: it leaves the thread to end by itself once the lookup has returned. This is the one
// kind of thread of the program that may outlive its owner (every other is a WorkerThread,
// always joined). So whatever the thread uses is its own: what its jobs hold, and the state it
// shares with this object. It reaches the owner only through Context::handOver(), which runs
// a call on the owner's thread while the owner is there, and never once it has gone.
//
// The jobs run one at a time, in the order they were posted. The owner's thread only: a call
// from any other thread fails with std::logic_error.
class LookupWorker {
  public:
    class Context;
    // Runs on the worker. It holds nothing of the owner's but what it reaches through
    // Context::handOver().
    using Job = std::function<void(Context&)>;

    explicit LookupWorker(Handover& handover);
    // Drops the jobs not begun; the one in progress ends at its next handOver() or wait on
    // the stop. The thread is joined, at once, unless it is inside a lookup: then it is left
    // to end when the lookup returns. Not from inside a call that this worker handed over.
    ~LookupWorker();
    LookupWorker(const LookupWorker&) = delete;
    LookupWorker& operator=(const LookupWorker&) = delete;

    // Queues a job; the thread starts with the first one.
    void post(Job job);

    struct Shared;  // what the thread shares with its owner

    // What a job has of its worker.
    class Context {
      public:
        Context(Shared& shared, std::stop_token stop) : m_shared(shared), m_stop(std::move(stop)) {}

        // Asked when the owner goes.
        const std::stop_token& stop() const noexcept { return m_stop; }

        // Runs `lookup` as a stretch that the owner does not wait for when it goes. Nothing,
        // without running it, once the stop has been asked; what `lookup` throws comes
        // through.
        template <typename Lookup>
        auto lookUp(Lookup&& lookup) -> std::optional<std::invoke_result_t<Lookup&>> {
            if (!beginLookup()) return std::nullopt;
            const struct End {
                Context& context;
                ~End() { context.endLookup(); }
            } end{*this};
            return std::optional<std::invoke_result_t<Lookup&>>(lookup());
        }

        // Runs `call` on the owner's thread through the hand-over and waits until it has run;
        // what it throws comes through. False, and the call not run, once the owner has gone
        // or the stop has been asked: the job is then to end.
        bool handOver(CallRef call);

      private:
        bool beginLookup();
        void endLookup() noexcept;

        Shared& m_shared;
        std::stop_token m_stop;
    };

  private:
    OwnerThread m_ownerThread{"a lookup worker is used by the thread that made it only"};
    std::shared_ptr<Shared> m_shared;
    std::jthread m_thread;
};
