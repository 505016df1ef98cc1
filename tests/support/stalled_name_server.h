#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ip_watch.h"

// A name server that takes questions and never answers: every lookup blocks until the test
// lets it go, or for five seconds at most.
class StalledNameServer {
  public:
    void ask() {
        std::unique_lock lock(m_mutex);
        ++m_asked;
        m_changed.notify_all();
        m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_answering; });
    }
    void answer() {
        const std::lock_guard lock(m_mutex);
        m_answering = true;
        m_changed.notify_all();
    }
    bool waitAsked(std::chrono::seconds patience = std::chrono::seconds(10)) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, patience, [&] { return m_asked > 0; });
    }
    int asked() {
        const std::lock_guard lock(m_mutex);
        return m_asked;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_asked = 0;
    bool m_answering = false;
};

// A machine named "chat-host" whose name lookups go to a stalled name server, with
// `upAddresses` on its interfaces.
class StalledSource : public HostAddressSource {
  public:
    StalledSource(std::shared_ptr<StalledNameServer> server, std::vector<Ipv4Bytes> upAddresses)
        : m_server(std::move(server)), m_upAddresses(std::move(upAddresses)) {}
    std::optional<std::string> hostName() override { return "chat-host"; }
    std::vector<Ipv4Bytes> lookup(const std::string&) override {
        m_server->ask();
        return {};
    }
    std::vector<Ipv4Bytes> upInterfaceAddresses() override { return m_upAddresses; }

  private:
    std::shared_ptr<StalledNameServer> m_server;
    std::vector<Ipv4Bytes> m_upAddresses;
};
