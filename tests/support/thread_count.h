#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace thread_count_detail {

inline std::size_t tasks() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

}  // namespace thread_count_detail

// Threads of this process right now.
inline std::size_t threadCount() {
    // A sanitizer starts a helper thread of its own along with the first thread the program
    // starts; one thread started and joined before the first count keeps it out of every
    // figure. The joined thread can stay listed for a moment.
    static const bool warmedUp = [] {
        const std::size_t before = thread_count_detail::tasks();
        std::thread([] {}).join();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (thread_count_detail::tasks() > before + 1 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }();
    (void)warmedUp;
    return thread_count_detail::tasks();
}
