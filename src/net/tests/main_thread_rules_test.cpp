// Every call that belongs to the main thread fails loudly from another one: the endpoint's,
// the watcher's and a lookup worker's, as the hand-over queue's own do. None of these calls
// touches the network: each is refused before it does anything.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "ip_watch.h"
#include "lookup_worker.h"
#include "test_handover.h"
#include "udp_server.h"

namespace {

// What `call` did on a thread of its own: nothing (it ran), or what it threw.
std::exception_ptr onAnotherThread(const std::function<void()>& call) {
    // Written by the other thread and read only after join(), which orders the two, so no lock is
    // needed.
    std::exception_ptr failure;
    std::thread([&] {
        // An exception that left a thread's function would end the whole process through
        // std::terminate, so whatever is thrown is caught here and carried back.
        try {
            call();
        } catch (...) {
            failure = std::current_exception();
        }
    }).join();
    return failure;
}

// A null pointer means the call ran, so it was not refused. The type of a held exception is told
// by throwing it again; classes derived from std::logic_error count too.
bool refusedAsWrongThread(const std::exception_ptr& failure) {
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const std::logic_error&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Members are built from top to bottom and destroyed in reverse, so the hand-over must stay first:
// the other three take it in their constructors, and it outlives them.
struct Parts {
    TestHandover handover;
    TIdUDPServer endpoint{handover};
    TIdIPWatch watch{handover};
    LookupWorker lookups{handover};
};

struct RuleCase {
    const char* name;
    // Runs twice on the same Parts, first on another thread and then on the owner's, where it must
    // finish without an exception.
    std::function<void(Parts&)> call;
};

class MainThreadRulesTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(MainThreadRulesTest, RefusedFromAnotherThread) {
    // Built on the test's own thread and new for each case, so no case sees a setting that another
    // one left.
    Parts parts;
    const auto failure = onAnotherThread([&] { GetParam().call(parts); });
    EXPECT_TRUE(refusedAsWrongThread(failure)) << GetParam().name;
    // The owner's own thread is still served.
    EXPECT_NO_THROW(GetParam().call(parts)) << GetParam().name;
}

const std::uint8_t kPayload[] = {'h', 'i', 0};

// The last argument makes each case's name part of the test's name, so the names must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Calls, MainThreadRulesTest,
    ::testing::Values(
        RuleCase{"EndpointSetDefaultPort", [](Parts& p) { p.endpoint.SetDefaultPort(0); }},
        RuleCase{"EndpointSetBroadcastEnabled",
                 [](Parts& p) { p.endpoint.SetBroadcastEnabled(true); }},
        RuleCase{"EndpointSetBatchWindow",
                 [](Parts& p) { p.endpoint.SetBatchWindow(std::chrono::microseconds(0)); }},
        RuleCase{"EndpointSetOnUDPRead", [](Parts& p) { p.endpoint.SetOnUDPRead(nullptr); }},
        RuleCase{"EndpointSetResolver", [](Parts& p) { p.endpoint.SetResolver(nullptr); }},
        RuleCase{"EndpointSetActive", [](Parts& p) { p.endpoint.SetActive(false); }},
        RuleCase{"EndpointActive", [](Parts& p) { (void)p.endpoint.Active(); }},
        RuleCase{"EndpointLoaded", [](Parts& p) { p.endpoint.Loaded(); }},
        RuleCase{"EndpointResolveHost",
                 [](Parts& p) { (void)p.endpoint.ResolveHost("127.0.0.1"); }},
        RuleCase{"EndpointBoundPort", [](Parts& p) { (void)p.endpoint.BoundPort(); }},
        RuleCase{"EndpointSendDatagramWithNoBytes",
                 [](Parts& p) {
                     p.endpoint.SetDefaultPort(0);
                     p.endpoint.SendDatagram("127.0.0.1", 9, kPayload, 0);
                 }},
        RuleCase{"WatchSetActive", [](Parts& p) { p.watch.SetActive(false); }},
        RuleCase{"WatchActive", [](Parts& p) { (void)p.watch.Active(); }},
        RuleCase{"WatchSetWatchInterval", [](Parts& p) { p.watch.SetWatchInterval(1000); }},
        RuleCase{"WatchCurrentAddress", [](Parts& p) { (void)p.watch.CurrentAddress(); }},
        RuleCase{"WatchSetHistoryEnabled", [](Parts& p) { p.watch.SetHistoryEnabled(false); }},
        RuleCase{"LookupWorkerPost",
                 [](Parts& p) { p.lookups.post([](LookupWorker::Context&) {}); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
