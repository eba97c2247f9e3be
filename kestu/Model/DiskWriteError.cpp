/*
 * Maps the errno of a failed write to one of four causes a user can act on, and each cause to a
 * short sentence. Any other errno gives nothing, so the caller keeps only the technical failure.
 */
#include "kestu/Model/DiskWriteError.h"

#include <cerrno>

namespace kestu {

std::optional<DiskWriteError> diskWriteErrorFromErrno(int errorNumber) {
    switch (errorNumber) {
    case ENOSPC: return DiskWriteError::full;
    case EDQUOT: return DiskWriteError::quotaExceeded;
    case EROFS: return DiskWriteError::readOnly;
    case EIO: return DiskWriteError::inputOutput;
    default: return std::nullopt;
    }
}

const char* explanation(DiskWriteError error) {
    switch (error) {
    case DiskWriteError::full: return "The disk is full: free some space before recording again";
    case DiskWriteError::quotaExceeded: return "Your disk quota is used up: free some space before recording again";
    case DiskWriteError::readOnly: return "The disk is read-only: make it writable before recording again";
    case DiskWriteError::inputOutput: return "The disk reported a write error: check it before recording again";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer; it gives
    // empty text.
    return "";
}

} // namespace kestu
