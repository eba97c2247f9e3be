#pragma once

#include "kestu/Model/Meeting.h"

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestu {

namespace sqlite {
class Connection;
}

/// Reads the whole meeting list, newest start first, for one live stream. It remembers a
/// 128-bit fingerprint of every column of every row it decoded and decodes again only the rows
/// whose bytes changed; the other meetings are taken from the previous list. The result is
/// always what converting every row would give. Used by one thread at a time.
class MeetingListFetcher {
public:
    using Fingerprint = std::array<std::uint64_t, 2>;

    /// The current list; valid until the next fetch. Fails as the full conversion would (the
    /// first row that does not convert), leaving the previous list in place.
    const std::vector<Meeting>& fetch(sqlite::Connection& db);

    /// Rows decoded by the last fetch (the others were unchanged).
    std::size_t lastDecodedCount() const noexcept { return lastDecodedCount_; }

private:
    std::vector<Meeting> meetings_;
    std::vector<Fingerprint> fingerprints_;
    std::unordered_map<std::string, std::size_t> indexByKey_;
    std::size_t lastDecodedCount_ = 0;
};

}  // namespace kestu
