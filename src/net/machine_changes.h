#pragma once

#include <memory>
#include <string>
#include <vector>

#include "file_changes.h"
#include "host_address_source.h"
#include "interface_list.h"
#include "unique_fd.h"

// Word of every change of what the machine's own address check reads: the files the name
// service reads for the host name (inotify), the host name (the kernel signals its proc file;
// it does so for a change in any UTS namespace, so now and then for one that is not ours), the
// mount table (a file mounted over one of the paths; mounts change rarely, and each is taken
// as a change) and the interfaces (the interface list's routing socket). A wait is one poll of
// those and the wake descriptor, and has no period.
class MachineChanges : public SourceChanges {
  public:
    // Nothing where any of them cannot be watched.
    static std::unique_ptr<MachineChanges> make(std::vector<std::string> files,
                                                std::shared_ptr<InterfaceList> interfaces);

    Heard wait(int wakeFd) override { return poll(wakeFd, -1); }
    Heard take() override { return poll(-1, 0); }

  private:
    MachineChanges(std::vector<std::string> files, std::shared_ptr<InterfaceList> interfaces);

    Heard poll(int wakeFd, int timeoutMs);

    FileChanges m_files;
    UniqueFd m_hostName;
    UniqueFd m_mounts;
    std::shared_ptr<InterfaceList> m_interfaces;
};
