// The user-defaults file, read back through every typed accessor for every key it holds.
#include <nlohmann/json.hpp>

#include "fuzz/FuzzSupport.h"
#include "platform/defaults/UserDefaults.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kestu::fuzz::ScratchFile file("defaults.json");
    platform::defaults::UserDefaults defaults(file.write(data, size));
    std::vector<std::string> keys{"missing", ""};
    const auto parsed = nlohmann::json::parse(data, data + size, nullptr, false);
    if (parsed.is_object()) {
        for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
    }
    // Reads never throw: a failure here escapes and is reported.
    for (const auto& key : keys) {
        (void)defaults.string(key);
        (void)defaults.boolean(key);
        (void)defaults.integer(key);
        (void)defaults.number(key);
        (void)defaults.data(key);
        (void)defaults.contains(key);
    }
    return 0;
}
