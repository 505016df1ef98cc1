// Runs fuzz targets over saved inputs in builds without libFuzzer, so the crashes that were
// found once keep being checked by the ordinary test suite, whatever the compiler.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool replayFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
    // A copy on the heap of exactly the input's size, as libFuzzer gives it, so that a read
    // past the end is caught under AddressSanitizer here too.
    std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
    std::printf("replaying %s (%zu bytes)\n", path.c_str(), input.size());
    LLVMFuzzerTestOneInput(input.data(), input.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path path(argv[i]);
        if (std::filesystem::is_directory(path)) {
            for (const auto& entry : std::filesystem::directory_iterator(path))
                if (entry.is_regular_file()) ok = replayFile(entry.path()) && ok;
        } else {
            ok = replayFile(path) && ok;
        }
    }
    return ok ? 0 : 1;
}
