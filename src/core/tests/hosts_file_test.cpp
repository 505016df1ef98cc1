/*
 * Checks two readers of configuration text: one tells whether the name service asks the hosts file
 * before any other source, the other whether a hosts file gives a host name an IPv4 address. Both
 * take their text from string literals in a table, so the result does not depend on the machine
 * that runs the tests. A row that fails is reported by its name, and the rows after it still run.
 */
#include "hosts_file.h"

#include <gtest/gtest.h>

namespace {

struct NsswitchCase {
    const char* name;
    const char* text;
    bool first;
};

// True needs files as the first source of the first hosts line, with no action that sends a found
// answer on to another source: [NOTFOUND=return] keeps it true, SUCCESS=continue or SUCCESS=merge
// makes it false. The database name matches in either case, the source name only in lower case.
TEST(HostsFileTest, AskedFirstByTheHostsLine) {
    const NsswitchCase cases[] = {
        {"Debian's own",
         "passwd: files\nhosts:          files mdns4_minimal [NOTFOUND=return] dns\n", true},
        {"files then dns", "hosts: files dns\n", true},
        {"files alone", "hosts: files", true},
        {"the colon apart, which the service does not read", "hosts : files dns\n", false},
        {"the colon against the first source", "hosts:files dns\n", true},
        {"upper-case database name", "HOSTS: files dns\n", true},
        {"an action on a miss", "hosts: files [NOTFOUND=return] dns\n", true},
        {"dns first", "hosts: dns files\n", false},
        {"a resolver first", "hosts: resolve [!UNAVAIL=return] files dns\n", false},
        {"myhostname first", "hosts: myhostname files dns\n", false},
        {"a found answer goes on", "hosts: files [SUCCESS=continue] dns\n", false},
        {"a found answer named among others", "hosts: files [NOTFOUND=return SUCCESS=merge] dns\n",
         false},
        {"the first hosts line counts", "hosts: dns\nhosts: files\n", false},
        {"commented out", "# hosts: files dns\nhosts: dns files\n", false},
        {"a comment after it", "hosts: files # then nothing\n", true},
        {"no hosts line: a name server first", "passwd: files\ngroup: files\n", false},
        {"an empty file", "", false},
        {"hosts with no source", "hosts:\n", false},
        {"a database that only starts so", "hostsx: files\n", false},
        {"files written otherwise", "hosts: Files dns\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(hostsFileAskedFirst(c.text), c.first) << c.name;
}

struct HostsCase {
    const char* name;
    const char* text;
    const char* host;
    bool named;
};

TEST(HostsFileTest, NamesTheHostOnAnIpv4Line) {
    const HostsCase cases[] = {
        {"Debian's placeholder", "127.0.0.1\tlocalhost\n127.0.1.1\tvm.example.org\tvm\n", "vm",
         true},
        {"the canonical name", "127.0.1.1 vm.example.org vm\n", "vm.example.org", true},
        {"in another case", "10.0.0.5 Chat-Host\n", "chat-host", true},
        {"the LAN address", "127.0.0.1 localhost\n192.168.1.10 vm\n", "vm", true},
        {"only an IPv6 line", "::1 localhost vm\nfe80::1 vm\n", "vm", false},
        {"another name only", "127.0.1.1 other\n", "vm", false},
        {"a longer name that starts so", "127.0.1.1 vmware\n", "vm", false},
        {"commented out", "# 127.0.1.1 vm\n127.0.1.1 other # vm\n", "vm", false},
        {"an address a reader may not take", "127.1 vm\n0x7f000001 vm\n", "vm", false},
        {"a number out of range", "256.0.0.1 vm\n", "vm", false},
        {"an address alone", "127.0.1.1\nvm\n", "vm", false},
        {"tabs and spaces, no newline at the end", "  10.0.0.5 \t a  vm", "vm", true},
        {"an empty name", "127.0.1.1 vm\n", "", false},
        {"an empty file", "", "vm", false},
    };
    for (const auto& c : cases) EXPECT_EQ(hostsFileNamesIpv4(c.text, c.host), c.named) << c.name;
}

}  // namespace
