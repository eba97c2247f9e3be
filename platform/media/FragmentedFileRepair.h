#pragma once

// Making a fragmented MPEG-4 recording that its writer did not complete readable again, without
// losing any audio that is still on disk.

#include "platform/media/MediaError.h"

#include <filesystem>

namespace platform::media {

// What `repairFragmentedFile` did to a file.
enum class FragmentedFileRepair {
    // The file was left as it was: it has nothing to mend, or it is not a fragmented file of boxes
    // as the writer makes them.
    untouched,
    // The file ended in what a writer dying in mid-write leaves (a fragment's header cut short, or
    // a header without its data) and was cut before it. Nothing else changed.
    unfinishedTailCut,
    // Something other than an unfinished tail was wrong (a damaged size, bytes that are no box):
    // the file now holds every fragment found, before and after the damage, and the bytes as they
    // were are kept at `damagedOriginalPath`.
    rebuilt,
};

// A fragmented file whose writer died inside a fragment's header (or between a header and its
// data) does not open at all, whole fragments before it and all; a file damaged in the middle
// loses every fragment after the damage. This finds every whole fragment (the one whose data alone
// was cut short at the end too, which plays up to its last whole frame), also past a damaged one
// (by the parts of a header whose size is wrong, else by looking for the next whole fragment), and
// makes the file hold just these. Only bytes that are provably an unfinished write at the end are
// ever dropped for good; for any other change the original stays beside the file. Throws MediaError
// when the file cannot be read or written (it is then left as it was).
FragmentedFileRepair repairFragmentedFile(const std::filesystem::path& path);

// Where `repairFragmentedFile` keeps the original of a file it rebuilt: "<stem>.damaged<extension>"
// beside it ("recording.m4a" gives "recording.damaged.m4a").
std::filesystem::path damagedOriginalPath(const std::filesystem::path& path);

}  // namespace platform::media
