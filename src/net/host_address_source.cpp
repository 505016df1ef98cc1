#include "host_address_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>

#include "host_lookup.h"
#include "hosts_file.h"
#include "interface_list.h"
#include "machine_changes.h"
#include "unique_fd.h"

namespace {

constexpr std::size_t kHostNameBuffer = 250;
constexpr const char* kHostsFile = "/etc/hosts";
constexpr const char* kNsswitchFile = "/etc/nsswitch.conf";
constexpr const char* kHostConfFile = "/etc/host.conf";
// More than any of the name service's files holds; a longer one is not read as answering.
constexpr std::size_t kLargestFileRead = std::size_t{4} << 20;

// A file as it is now: a change of its contents, or another file put in its place, shows.
struct FileState {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};  // also a file copied in with its old modification time

    bool operator==(const FileState& other) const {
        const auto same = [](const timespec& a, const timespec& b) {
            return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
        };
        return exists == other.exists && device == other.device && inode == other.inode &&
               size == other.size && same(modified, other.modified) && same(changed, other.changed);
    }
};

FileState stateOf(const char* path) {
    struct stat file = {};
    if (::stat(path, &file) != 0) return {};
    return {true, file.st_dev, file.st_ino, file.st_size, file.st_mtim, file.st_ctim};
}

// What the name service's answer for a host name from the hosts file rests on.
struct NameServiceFiles {
    FileState hosts;
    FileState nsswitch;
    FileState hostConf;

    bool operator==(const NameServiceFiles& other) const {
        return hosts == other.hosts && nsswitch == other.nsswitch && hostConf == other.hostConf;
    }
};

NameServiceFiles nameServiceFilesNow() {
    return {stateOf(kHostsFile), stateOf(kNsswitchFile), stateOf(kHostConfFile)};
}

std::string textOf(const char* path) {
    const UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!file) return text;
    std::array<char, 4096> buffer;
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || text.size() > kLargestFileRead) break;
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return text;
}

class SystemHostAddressSource : public HostAddressSource {
  public:
    std::optional<std::string> hostName() override {
        std::array<char, kHostNameBuffer> name{};
        if (::gethostname(name.data(), name.size()) != 0) return std::nullopt;
        name.back() = '\0';
        return std::string(name.data());
    }

    std::vector<Ipv4Bytes> lookup(const std::string& hostName) override {
        // Taken before the lookup: the answer is at least as new as these files.
        const NameServiceFiles files = nameServiceFilesNow();
        std::vector<Ipv4Bytes> addresses;
        int errnoAfter = 0;
        if (lookupIpv4(hostName, addresses, errnoAfter) != 0) addresses.clear();
        note(hostName, files, addresses);
        return addresses;
    }

    std::optional<std::vector<Ipv4Bytes>> knownAnswer(const std::string& hostName) override {
        const std::lock_guard lock(m_answerMutex);
        if (!m_answer || !m_answer->fromHostsFile || m_answer->name != hostName)
            return std::nullopt;
        if (!(nameServiceFilesNow() == m_answer->files)) return std::nullopt;
        return m_answer->addresses;
    }

    std::vector<Ipv4Bytes> upInterfaceAddresses() override { return m_interfaces->up(); }

    std::string hostsFileVersion() override {
        const FileState file = stateOf(kHostsFile);
        if (!file.exists) return "none";
        return std::to_string(file.device) + ':' + std::to_string(file.inode) + ':' +
               std::to_string(file.size) + ':' + std::to_string(file.modified.tv_sec) + '.' +
               std::to_string(file.modified.tv_nsec) + ':' + std::to_string(file.changed.tv_sec) +
               '.' + std::to_string(file.changed.tv_nsec);
    }

    std::unique_ptr<SourceChanges> changes() override {
        return MachineChanges::make({kHostsFile, kNsswitchFile, kHostConfFile}, m_interfaces);
    }

  private:
    struct Answer {
        std::string name;
        NameServiceFiles files;
        bool fromHostsFile = false;
        std::vector<Ipv4Bytes> addresses;
    };

    // Whether the answer is the hosts file's, read only when the name or the files changed.
    void note(const std::string& hostName, const NameServiceFiles& files,
              const std::vector<Ipv4Bytes>& addresses) {
        const std::lock_guard lock(m_answerMutex);
        const bool known = m_answer && m_answer->name == hostName && m_answer->files == files;
        const bool fromHostsFile = known ? m_answer->fromHostsFile
                                         : hostsFileAskedFirst(textOf(kNsswitchFile)) &&
                                               hostsFileNamesIpv4(textOf(kHostsFile), hostName);
        m_answer = Answer{hostName, files, fromHostsFile, addresses};
    }

    std::mutex m_answerMutex;
    std::optional<Answer> m_answer;

    // Shared with the watcher's changes(), which take in the kernel's word on its socket.
    const std::shared_ptr<InterfaceList> m_interfaces = std::make_shared<InterfaceList>();
};

}  // namespace

std::unique_ptr<HostAddressSource> systemHostAddressSource() {
    return std::make_unique<SystemHostAddressSource>();
}
