// For the view model's own source files only: the one way each of them runs a use case.
#pragma once

#include "kestu/LibraryViewModel/MeetingLibraryViewModel.h"
#include "kestu/Workflow/AsyncWork.h"

namespace kestu {

template <class Work, class OnSuccess, class OnFailure>
void MeetingLibraryViewModel::run(Work work, OnSuccess onSuccess, OnFailure onFailure) {
    runAsync(*pool_, this, std::move(work), std::move(onSuccess), std::move(onFailure));
}

} // namespace kestu
