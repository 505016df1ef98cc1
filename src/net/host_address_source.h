#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipv4_literal.h"

// Word that something a source's answers rest on may have changed, as it happens. Used on the
// watcher's thread alone.
class SourceChanges {
  public:
    enum class Heard {
        nothing,  // the wake descriptor, or nothing at all
        change,   // something may have changed
        deaf,     // from now on a change could go unheard: the watcher checks at every slice
    };
    virtual ~SourceChanges() = default;
    // Sleeps until something may have changed, or `wakeFd` polls readable (then nothing, if
    // nothing else was heard). Never with a period of its own.
    virtual Heard wait(int wakeFd) = 0;
    // What has come since the last wait() or take(), without sleeping: taken before a check,
    // so that what the check reads is at least as new as what was heard.
    virtual Heard take() = 0;
};

// Where the watcher learns the machine's addresses; replaceable so tests need no real name
// server or interfaces. Called on the watcher's threads, several at once (the stand-in's while
// a lookup hangs, and after a switch-off during a lookup that does not return).
class HostAddressSource {
  public:
    virtual ~HostAddressSource() = default;
    virtual std::optional<std::string> hostName() = 0;                       // gethostname
    virtual std::vector<Ipv4Bytes> lookup(const std::string& hostName) = 0;  // IPv4, in order
    // What lookup(hostName) would answer, where that is known without asking anyone, and
    // never blocking: nothing by default.
    virtual std::optional<std::vector<Ipv4Bytes>> knownAnswer(const std::string& /*hostName*/) {
        return std::nullopt;
    }
    // getifaddrs: the interfaces that are up, those with a carrier first.
    virtual std::vector<Ipv4Bytes> upInterfaceAddresses() = 0;
    // Changes whenever the hosts file does (its size, times, identity): an answer from before
    // a change may hold an entry that is gone. Empty by default: a source without one.
    virtual std::string hostsFileVersion() { return {}; }
    // Word, from now on, of every change of what hostName(), knownAnswer() and
    // upInterfaceAddresses() rest on. Nothing where some change could not be heard, as by
    // default: then only checking again tells.
    virtual std::unique_ptr<SourceChanges> changes() { return nullptr; }
};

// The machine's own: gethostname, the C library's name service and getifaddrs. A check that
// finds nothing changed costs a few system calls: the hosts file's answer is known again
// while none of the files the name service reads has changed (an answer from a name server
// is asked for each time), and the interfaces are read again only once the kernel has said
// that an address or a link (its carrier too) changed. Its changes() are those files, the
// host name, the mount table and the interfaces (MachineChanges).
std::unique_ptr<HostAddressSource> systemHostAddressSource();
