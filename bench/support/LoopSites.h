// Names for the places the compute pool's regions were opened from, for a bench that prints where
// the pool's time went: each return address as the function that holds it, by binutils' addr2line
// over the object that holds it (its offset in the object when addr2line cannot say).
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/inference/ComputePool.h"

namespace kestu::bench {

// "platform::diarizer::JasperEncoder::run(float const*, long)" -> "JasperEncoder::run", without spaces.
inline std::string shortFunctionName(std::string name) {
    for (const std::string noise : {"(anonymous namespace)::", "{anonymous}::"}) {
        for (size_t at; (at = name.find(noise)) != std::string::npos;) name.erase(at, noise.size());
    }
    if (const size_t open = name.find('('); open != std::string::npos && open > 0) name.erase(open);
    std::erase(name, ' ');  // a name is one word in a bench's figures
    // The last two parts of the qualified name, outside template arguments.
    int depth = 0, separators = 0;
    for (size_t i = name.size(); i-- > 1;) {
        if (name[i] == '>') ++depth;
        else if (name[i] == '<') --depth;
        else if (depth == 0 && name[i] == ':' && name[i - 1] == ':' && ++separators == 2) return name.substr(i + 1);
    }
    return name;
}

// The functions at `addresses` (return addresses), one name each.
inline std::vector<std::string> functionsAt(const std::vector<const void*>& addresses) {
    std::vector<std::string> names(addresses.size());
    struct Place {
        size_t index;
        uintptr_t offset;
    };
    std::map<std::string, std::vector<Place>> byObject;
    for (size_t i = 0; i < addresses.size(); ++i) {
        // The call instruction is just before the return address (which may start another function).
        const auto address = reinterpret_cast<uintptr_t>(addresses[i]) - 1;
        Dl_info info{};
        if (!addresses[i] || dladdr(reinterpret_cast<const void*>(address), &info) == 0 || !info.dli_fname) {
            names[i] = "?";
            continue;
        }
        const uintptr_t offset = address - reinterpret_cast<uintptr_t>(info.dli_fbase);
        char hex[32];
        std::snprintf(hex, sizeof hex, "+0x%llx", static_cast<unsigned long long>(offset));
        names[i] = hex;
        if (std::string(info.dli_fname).find('\'') == std::string::npos)
            byObject[info.dli_fname].push_back({i, offset});
    }
    for (const auto& [object, places] : byObject) {
        std::string command = "addr2line -f -C -e '" + object + "'";
        for (const Place& p : places) {
            char hex[32];
            std::snprintf(hex, sizeof hex, " 0x%llx", static_cast<unsigned long long>(p.offset));
            command += hex;
        }
        FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
        if (!pipe) continue;
        char function[4096], where[4096];
        for (const Place& p : places) {
            if (!std::fgets(function, sizeof function, pipe) || !std::fgets(where, sizeof where, pipe)) break;
            std::string name(function);
            while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
            if (!name.empty() && name != "??") names[p.index] = shortFunctionName(name);
        }
        ::pclose(pipe);
    }
    return names;
}

// The pool's call sites by name (innermost caller first, "<" between), those with one name summed.
inline std::map<std::string, platform::inference::ComputePool::CallSite> namedCallSites(
    const std::vector<platform::inference::ComputePool::CallSite>& sites) {
    std::vector<const void*> addresses;
    for (const auto& site : sites) addresses.insert(addresses.end(), site.callers.begin(), site.callers.end());
    const std::vector<std::string> names = functionsAt(addresses);
    std::map<std::string, platform::inference::ComputePool::CallSite> out;
    for (size_t s = 0; s < sites.size(); ++s) {
        std::string name;
        for (size_t c = 0; c < sites[s].callers.size(); ++c) {
            if (!sites[s].callers[c]) break;
            if (!name.empty()) name += "<";
            name += names[s * sites[s].callers.size() + c];
        }
        auto& total = out[name.empty() ? "?" : name];
        total.regions += sites[s].regions;
        total.regionSeconds += sites[s].regionSeconds;
        total.waitSeconds += sites[s].waitSeconds;
    }
    return out;
}

}  // namespace kestu::bench
