// The QML-facing accessors: the observed fields in forms QML reads (ids as strings, maps keyed by
// id text, stages as an enumeration) and the operations taking QML's values. Text that names no
// meeting, person or turn is refused here, before any use case runs.
#include "kestu/LibraryViewModel/MeetingLibraryViewModel.h"

#include "kestu/LibraryViewModel/MeetingLibraryViewModelWork.h"
#include "kestu/Model/FailureWrapping.h"
#include "kestu/Model/PersonFailure.h"

#include <algorithm>

namespace kestu {

namespace {

// No progress maps to None; the return after the switch also gives None for a value outside the
// three listed stages.
MeetingLibraryViewModel::Stage stageOf(const std::optional<TranscriptionProgress>& progress) {
    if (!progress) return MeetingLibraryViewModel::Stage::None;
    switch (*progress) {
    case TranscriptionProgress::preparing: return MeetingLibraryViewModel::Stage::Preparing;
    case TranscriptionProgress::processing: return MeetingLibraryViewModel::Stage::Processing;
    case TranscriptionProgress::assembling: return MeetingLibraryViewModel::Stage::Assembling;
    }
    return MeetingLibraryViewModel::Stage::None;
}

// The ids are sorted as text after conversion, so QML gets them in string order whatever order the
// set keeps.
QStringList sortedIDs(const std::set<MeetingID>& ids) {
    QStringList list;
    for (const auto& id : ids) list << toQString(id);
    list.sort();
    return list;
}

// Each meeting's id text becomes a key; the source map's keys are unique, so no entry overwrites
// another.
QVariantMap textsByMeeting(const std::map<MeetingID, std::string>& texts) {
    QVariantMap map;
    for (const auto& [id, text] : texts) map.insert(toQString(id), toQString(text));
    return map;
}

// A missing details text or context window becomes an empty QVariant, not an empty string or zero.
QVariantMap modelMap(const AIModelDescriptor& model) {
    return {{"id", toQString(model.id.rawValue)},
            {"name", toQString(model.name)},
            {"details", model.details ? QVariant(toQString(*model.details)) : QVariant()},
            {"contextWindowTokens",
             model.contextWindowTokens ? QVariant::fromValue<qint64>(*model.contextWindowTokens) : QVariant()}};
}

QVariant optionalText(const std::optional<std::string>& text) {
    return text ? QVariant(toQString(*text)) : QVariant();
}

} // namespace

// Each meeting is wrapped as a MeetingValue, in the order of meetings_.
QVariantList MeetingLibraryViewModel::qmlMeetings() const {
    QVariantList list;
    list.reserve(static_cast<qsizetype>(meetings_.size()));
    for (const auto& meeting : meetings_) list << QVariant::fromValue(MeetingValue(meeting));
    return list;
}

QString MeetingLibraryViewModel::qmlSelectedMeetingID() const {
    // An empty QString stands for no selection.
    return selectedMeetingID_ ? toQString(*selectedMeetingID_) : QString();
}

void MeetingLibraryViewModel::qmlSetSelectedMeetingID(const QString& id) {
    // Text that is not a UUID clears the selection rather than leaving it as it was.
    const std::optional<UUID> uuid = uuidFromQString(id);
    setSelectedMeetingID(uuid ? std::optional(MeetingID{*uuid}) : std::nullopt);
}

MeetingLibraryViewModel::Stage MeetingLibraryViewModel::qmlTranscriptionProgress() const {
    return stageOf(transcriptionProgress_);
}

QString MeetingLibraryViewModel::qmlRetranscribingMeetingID() const {
    return retranscribingMeetingID_ ? toQString(*retranscribingMeetingID_) : QString();
}

MeetingLibraryViewModel::Stage MeetingLibraryViewModel::qmlRetranscriptionProgress() const {
    return stageOf(retranscriptionProgress_);
}

QVariantMap MeetingLibraryViewModel::qmlTranscriptionErrors() const { return textsByMeeting(transcriptionErrors_); }

QStringList MeetingLibraryViewModel::qmlSelectingTranscriptionConfigurationMeetingIDs() const {
    return sortedIDs(selectingTranscriptionConfigurationMeetingIDs_);
}

QStringList MeetingLibraryViewModel::qmlSummarizingMeetingIDs() const { return sortedIDs(summarizingMeetingIDs_); }

QVariantMap MeetingLibraryViewModel::qmlSummaryErrors() const { return textsByMeeting(summaryErrors_); }

// Each provider becomes a map with fixed keys; its three optional texts become empty QVariants
// when absent.
QVariantList MeetingLibraryViewModel::qmlAIProviders() const {
    QVariantList list;
    for (const auto& provider : aiProviders_) {
        list << QVariantMap{{"id", toQString(provider.id.rawValue)},
                            {"name", toQString(provider.name)},
                            {"modelsDescription", optionalText(provider.modelsDescription)},
                            {"setupTitle", optionalText(provider.setupTitle)},
                            {"setupURL", optionalText(provider.setupURL)}};
    }
    return list;
}

QVariantMap MeetingLibraryViewModel::qmlAIModels() const {
    QVariantMap map;
    // Keyed by the provider id's text, each entry holds that provider's models as maps in their
    // stored order.
    for (const auto& [provider, models] : aiModels_) {
        QVariantList list;
        for (const auto& model : models) list << modelMap(model);
        map.insert(toQString(provider.rawValue), list);
    }
    return map;
}

QVariantMap MeetingLibraryViewModel::qmlAIModelErrors() const {
    QVariantMap map;
    for (const auto& [provider, text] : aiModelErrors_) map.insert(toQString(provider.rawValue), toQString(text));
    return map;
}

namespace {

// Empty for text that does not parse as a UUID; each caller decides whether that refuses the
// request.
std::optional<PersonID> personIDFrom(const QString& text) {
    const std::optional<UUID> uuid = uuidFromQString(text);
    return uuid ? std::optional(PersonID{*uuid}) : std::nullopt;
}

} // namespace

PendingOperation* MeetingLibraryViewModel::selectTranscriptionModel(const QString& modelID) {
    const auto model = TranscriptionModelID::fromRawValue(modelID.toStdString());
    // A model id that does not parse is refused with no failure named and no error message set.
    if (!model) {
        return refuse(newOperation());
    }
    return selectTranscriptionModel(*model);
}

PendingOperation* MeetingLibraryViewModel::selectTranscriptionLanguage(const QString& languageID) {
    // The language text is not checked here; any text is passed on as a language id.
    return selectTranscriptionLanguage(TranscriptionLanguageID(languageID.toStdString()));
}

PendingOperation* MeetingLibraryViewModel::assignPersonToUnknownTurn(const QString& personID, const QString& turnID) {
    const auto person = personIDFrom(personID);
    const auto turn = uuidFromQString(turnID);
    // Only this refusal also sets the error message before refusing with invalidAssignment; the
    // other refusals here only refuse the operation.
    if (!person || !turn) {
        setErrorMessage(PersonFailure::invalidAssignment().description());
        return refuse(newOperation(), PersonFailure::invalidAssignment());
    }
    return assignPersonToUnknownTurn(*person, *turn);
}

PendingOperation* MeetingLibraryViewModel::assignPerson(const QString& personID, qint64 speakerID) {
    // Text that is not a person id is not refused: it becomes an empty person id, and the request
    // then passes through assignPerson's selection guard.
    return assignPerson(personIDFrom(personID), SpeakerID{speakerID});
}

PendingOperation* MeetingLibraryViewModel::addPersonAndAssign(const QString& name, qint64 speakerID) {
    // The name is passed on unchecked; the selected-meeting guard applies in the template.
    return addPersonAndAssign(name.toStdString(), SpeakerID{speakerID});
}

PendingOperation* MeetingLibraryViewModel::addPersonAndAssignToUnknownTurn(const QString& name, const QString& turnID) {
    const auto turn = uuidFromQString(turnID);
    if (!turn) {
        return refuse(newOperation(), PersonFailure::invalidAssignment());
    }
    return addPersonAndAssignToUnknownTurn(name.toStdString(), *turn);
}

PendingOperation* MeetingLibraryViewModel::renamePerson(const QString& personID, const QString& name) {
    const auto id = personIDFrom(personID);
    // An id that does not parse is refused with invalidAssignment before renamePerson runs.
    if (!id) {
        return refuse(newOperation(), PersonFailure::invalidAssignment());
    }
    return renamePerson(*id, name.toStdString());
}

PendingOperation* MeetingLibraryViewModel::deletePerson(const QString& personID) {
    const auto id = personIDFrom(personID);
    // The lambda tests id first, so unparsable text matches no one; text naming a person not in
    // people_ is refused the same way.
    const auto found = std::find_if(people_.begin(), people_.end(),
                                    [&](const Person& person) { return id && person.id() == *id; });
    if (found == people_.end()) {
        return refuse(newOperation(), PersonFailure::invalidAssignment());
    }
    return deletePerson(*found);
}

PendingOperation* MeetingLibraryViewModel::selectSummaryModel(const QString& providerID, const QString& modelID) {
    // Provider and model ids are wrapped as given, without checking that they are known.
    return selectSummaryModel(AIModelSelection{AIProviderID(providerID.toStdString()), AIModelID(modelID.toStdString())});
}

int MeetingLibraryViewModel::assignedMeetingCount(const QString& personID) const {
    const auto id = personIDFrom(personID);
    // Unparsable text counts as zero meetings.
    return id ? assignedMeetingCount(*id) : 0;
}

QVariantList MeetingLibraryViewModel::peopleInMeeting(const QString& meetingID) const {
    const auto uuid = uuidFromQString(meetingID);
    // Returns an empty list when the text is not a UUID or names no meeting in meetings_, where
    // indexOfMeeting's not-found value is the list size.
    if (!uuid) return {};
    const std::size_t index = indexOfMeeting(MeetingID{*uuid});
    if (index == meetings_.size()) return {};
    return personValues(peopleInMeeting(meetings_[index]));
}

} // namespace kestu
