#include "kestu/Workflow/GenerateMeetingSummaryUseCase.h"

#include "kestu/Model/AIFailure.h"
#include "kestu/Model/MeetingFailure.h"
#include "kestu/Workflow/MeetingUpdates.h"

#include <unordered_map>

namespace kestu {

Meeting DefaultGenerateMeetingSummaryUseCase::execute(const MeetingID& id) {
    state->beginSummarizing(id);
    const EndOnExit end([&] { state->endSummarizing(id); });
    return summarize(id);
}

Meeting DefaultGenerateMeetingSummaryUseCase::summarize(const MeetingID& id) const {
    std::optional<Meeting> meeting = repository->fetchMeeting(id);
    if (!meeting || meeting->status() != MeetingStatus::completed || !meeting->transcript() ||
        meeting->transcript()->turns.empty()) {
        throw MeetingFailure::invalidState();
    }

    const AIModelSelection selection = resolveModelSelection(*meeting);
    const auto& current = meeting->summaryModelSelection();
    if (!current || current->providerID.rawValue != selection.providerID.rawValue ||
        current->modelID.rawValue != selection.modelID.rawValue) {
        // Resolving may have waited for the language-model server; write the choice into the
        // meeting as stored now, so that a rename made meanwhile is kept.
        meeting = updateStoredMeeting(*repository, id, [&](const Meeting& stored) {
            return stored.withSummaryModelSelection(selection);
        });
    }

    std::unordered_map<PersonID, std::string> names;
    for (const Person& person : repository->fetchPeople()) names.emplace(person.id(), person.fullName());
    SpeakerNames speakerNames;
    for (const SpeakerAssignment& assignment : meeting->speakerAssignments()) {
        const auto name = names.find(assignment.personID);
        if (name != names.end()) speakerNames.emplace(assignment.speakerID, name->second);
    }

    DiscussionSummary summary =
        generator->generateSummary(*meeting->transcript(), speakerNames, selection.providerID, selection.modelID);

    // Generation takes minutes: the summary goes into the meeting as stored now.
    return updateStoredMeeting(*repository, id,
                               [&](const Meeting& stored) { return stored.withSummary(std::move(summary)); });
}

AIModelSelection DefaultGenerateMeetingSummaryUseCase::resolveModelSelection(const Meeting& meeting) const {
    if (const auto& own = meeting.summaryModelSelection()) {
        try {
            registry->model(own->providerID, own->modelID);
            return *own;
        } catch (...) {
            // A model the registry no longer knows gives way to the default.
        }
    }
    const std::optional<AIModelSelection> fallback = defaultModelStore->loadDefaultSelection();
    if (!fallback) throw AIFailure::noModelSelected();
    registry->model(fallback->providerID, fallback->modelID);
    return *fallback;
}

} // namespace kestu
