// A recording as start-up recovery mends it: any bytes in "recording.m4a", repaired in place. What
// the repair may never do is checked on every run: the file it cut is a start of what was there,
// and a file it rebuilt has the bytes as they were kept beside it. The seeds are short fragmented
// recordings (whole, cut, a header's size damaged).
#include "fuzz/FuzzSupport.h"
#include "platform/media/FragmentedFileRepair.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kestu::fuzz::ScratchFile file("recording.m4a");
    const auto& path = file.write(data, size);
    const auto original = platform::media::damagedOriginalPath(path);
    std::filesystem::remove(original);
    const std::string_view input = kestu::fuzz::text(data, size);
    try {
        switch (platform::media::repairFragmentedFile(path)) {
        case platform::media::FragmentedFileRepair::untouched:
            if (contents(path) != input) std::abort();
            break;
        case platform::media::FragmentedFileRepair::unfinishedTailCut: {
            const std::string cut = contents(path);
            if (cut.size() >= size || input.substr(0, cut.size()) != cut) std::abort();
            break;
        }
        case platform::media::FragmentedFileRepair::rebuilt:
            if (contents(original) != input) std::abort();
            break;
        }
    } catch (const platform::media::MediaError&) {
        // The file is left as it was.
        if (contents(path) != input) std::abort();
    }
    return 0;
}
