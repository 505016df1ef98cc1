#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "host_address_source.h"
#include "unique_fd.h"

// Word of every change to what a few paths lead to, from inotify: the file written or its
// attributes changed, another file put in its place (as an editor saves, by a rename), the
// file removed or made, a link on the way to it pointed elsewhere. So each path is watched
// where it ends (the file itself, which is also where a bind mount of a file leads) and in
// the folder of every name on the way whose change would make it lead elsewhere: the last
// one's, and each link's. A mount made later over a path is not heard here (see
// MachineChanges). Used by one thread at a time.
class FileChanges {
  public:
    // Watches `paths`, which are absolute. Not valid() without inotify, or where a watch
    // cannot be set (too many watches, a folder on the way that is missing).
    explicit FileChanges(std::vector<std::string> paths);

    bool valid() const noexcept { return m_inotify.valid(); }
    int fd() const noexcept { return m_inotify.get(); }  // POLLIN: events wait

    // Takes in the events that wait. change: a path may now lead elsewhere or to other
    // contents, and the watches follow where they lead now; deaf: they can no longer be set.
    SourceChanges::Heard take();
    // Sets the watches anew where the paths lead now. False, and not valid() any more, when
    // a watch cannot be set.
    bool rearm();

  private:
    // What one watch stands for: a file a path leads to, or a folder with the names in it
    // that matter.
    struct Watch {
        bool file = false;
        std::set<std::string> names;
    };

    const std::vector<std::string> m_paths;
    UniqueFd m_inotify;
    std::map<int, Watch> m_watches;  // by watch descriptor
};
