// Why a disk refused a write, told to the user in plain words beside the technical failure.
#pragma once

#include <optional>

namespace kestu {

// The causes a user can act on, from the system's error number of a failed write.
enum class DiskWriteError {
    full,           // ENOSPC
    quotaExceeded,  // EDQUOT
    readOnly,       // EROFS
    inputOutput,    // EIO
};

// The cause for an errno value; nothing for any other error number.
std::optional<DiskWriteError> diskWriteErrorFromErrno(int errorNumber);

// One short sentence (without a final period, as it joins other sentences) that says what
// happened and what to do.
const char* explanation(DiskWriteError error);

} // namespace kestu
