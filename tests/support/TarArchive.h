#pragma once
// A plain ustar archive written in memory: how tests and fuzz targets build model archives
// (a `.nemo` is a tar) with exactly the members and bytes they want.
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestu::testing {

// One regular file member: its header, its bytes, and padding to the next 512-byte block.
inline void appendTarMember(std::string& tar, std::string_view name, std::string_view bytes) {
    char header[512] = {};
    std::memcpy(header, name.data(), std::min<size_t>(name.size(), 99));
    std::snprintf(header + 100, 8, "%07o", 0644);
    std::snprintf(header + 108, 8, "%07o", 0);
    std::snprintf(header + 116, 8, "%07o", 0);
    std::snprintf(header + 124, 12, "%011llo", static_cast<unsigned long long>(bytes.size()));
    std::snprintf(header + 136, 12, "%011o", 0);
    header[156] = '0';
    std::memcpy(header + 257, "ustar", 6);
    std::memcpy(header + 263, "00", 2);
    std::memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    std::snprintf(header + 148, 8, "%06o", sum);
    tar.append(header, sizeof header);
    tar.append(bytes);
    tar.append((512 - bytes.size() % 512) % 512, '\0');
}

// The members in order, then the two empty blocks that end an archive.
inline std::string tarOf(const std::vector<std::pair<std::string, std::string>>& members) {
    std::string tar;
    for (const auto& [name, bytes] : members) appendTarMember(tar, name, bytes);
    tar.append(1024, '\0');
    return tar;
}

}  // namespace kestu::testing
