/*
 * Works out the summary tab's flags, error and model menu for one meeting from the library view
 * model. setViewModel connects eight of the view model's signals to update, and the constructor
 * and setMeetingID also call update. update rebuilds every property from scratch and writes each
 * through store, which signals only a real change. The meeting id comes in as text and is parsed
 * on every update. Text that is not a UUID, or a meeting missing from the list, counts as no
 * meeting.
 */
#include "kestu/LibraryViewModel/MeetingSummaryState.h"

#include "kestu/LibraryViewModel/LibraryValues.h"

#include <QCoreApplication>

#include <algorithm>

namespace kestu {

namespace {

// Stores `value` and emits `signal` when it differs from the stored one.
template <class T, class Signal>
void store(MeetingSummaryState* state, T& field, T value, Signal signal) {
    // Skipping equal values keeps bound views still through the many updates that change nothing,
    // since every connected signal triggers one.
    if (field == value) return;
    field = std::move(value);
    emit(state->*signal)();
}

QString menuTitle(const std::optional<AIModelSelection>& selection,
                  const std::map<AIProviderID, std::vector<AIModelDescriptor>>& models) {
    if (!selection) return QStringLiteral("Choose Model");
    if (const auto provider = models.find(selection->providerID); provider != models.end()) {
        for (const AIModelDescriptor& model : provider->second) {
            if (model.id == selection->modelID) return toQString(model.name);
        }
    }
    // Example: a selection with model id "m1" whose provider lists no such model, or has no entry
    // at all, gives "m1 (Unavailable)".
    return toQString(selection->modelID.rawValue) + QStringLiteral(" (Unavailable)");
}

QVariantList menuEntries(const MeetingLibraryViewModel& viewModel, const std::optional<AIModelSelection>& selection) {
    QVariantList entries;
    for (const AIProviderDescriptor& provider : viewModel.aiProviders()) {
        const QString providerID = toQString(provider.id.rawValue);
        entries << QVariantMap{{"kind", "header"}, {"text", toQString(provider.name)}, {"providerID", providerID}};
        const auto error = viewModel.aiModelErrors().find(provider.id);
        const auto models = viewModel.aiModels().find(provider.id);
        // A provider's error wins over its models. Example: a first provider with an error and a
        // second with two models give five rows: header, text, header, model, model.
        if (error != viewModel.aiModelErrors().end()) {
            entries << QVariantMap{{"kind", "text"}, {"text", toQString(error->second)}, {"providerID", providerID}};
        } else if (models != viewModel.aiModels().end() && !models->second.empty()) {
            for (const AIModelDescriptor& model : models->second) {
                const bool checked = selection && selection->providerID == provider.id && selection->modelID == model.id;
                entries << QVariantMap{{"kind", "model"},
                                       {"text", toQString(model.name)},
                                       {"providerID", providerID},
                                       {"modelID", toQString(model.id.rawValue)},
                                       {"checked", checked}};
            }
        } else {
            entries << QVariantMap{{"kind", "text"},
                                   {"text", QCoreApplication::translate("MeetingSummaryView", "No available models")},
                                   {"providerID", providerID}};
        }
    }
    return entries;
}

} // namespace

MeetingSummaryState::MeetingSummaryState(QObject* parent) : QObject(parent) { update(); }

void MeetingSummaryState::setViewModel(MeetingLibraryViewModel* viewModel) {
    if (viewModel_ == viewModel) return;
    // Dropping every connection from the old view model stops updates from one no longer followed.
    if (viewModel_) disconnect(viewModel_, nullptr, this, nullptr);
    viewModel_ = viewModel;
    if (viewModel) {
        for (auto signal : {&MeetingLibraryViewModel::meetingsChanged, &MeetingLibraryViewModel::retranscribingMeetingIDChanged,
                            &MeetingLibraryViewModel::selectingTranscriptionConfigurationMeetingIDsChanged,
                            &MeetingLibraryViewModel::summarizingMeetingIDsChanged,
                            &MeetingLibraryViewModel::summaryErrorsChanged, &MeetingLibraryViewModel::aiProvidersChanged,
                            &MeetingLibraryViewModel::aiModelsChanged, &MeetingLibraryViewModel::aiModelErrorsChanged}) {
            connect(viewModel, signal, this, &MeetingSummaryState::update);
        }
    }
    emit viewModelChanged();
    // With no view model, update falls back to not blocked, not summarizing, no error, "Choose
    // Model", a disabled menu and no rows.
    update();
}

void MeetingSummaryState::setMeetingID(const QString& id) {
    if (meetingID_ == id) return;
    meetingID_ = id;
    emit meetingIDChanged();
    update();
}

void MeetingSummaryState::update() {
    const std::optional<UUID> uuid = uuidFromQString(meetingID_);
    const MeetingLibraryViewModel* viewModel = viewModel_.data();
    std::optional<MeetingID> id;
    if (uuid) id = MeetingID{*uuid};
    std::optional<AIModelSelection> selection;
    if (viewModel && id) {
        const auto& meetings = viewModel->meetings();
        const auto meeting = std::find_if(meetings.begin(), meetings.end(), [&](const Meeting& m) { return m.id() == *id; });
        if (meeting != meetings.end()) selection = meeting->summaryModelSelection();
    }
    const bool blocked = viewModel && id && viewModel->isSummaryBlocked(*id);
    const std::map<MeetingID, std::string> noErrors;
    // noErrors stands in only so that an absent view model reads as a meeting without errors.
    const auto& errors = viewModel ? viewModel->summaryErrors() : noErrors;
    const auto error = id ? errors.find(*id) : errors.end();

    store(this, isBlocked_, blocked, &MeetingSummaryState::isBlockedChanged);
    store(this, isSummarizing_, bool(viewModel && id && viewModel->summarizingMeetingIDs().contains(*id)),
          &MeetingSummaryState::isSummarizingChanged);
    const bool hasError = error != errors.end();
    const QString errorText = hasError ? toQString(error->second) : QString();
    // hasError and error share one signal, so they are compared together and it is emitted at most
    // once.
    if (hasError != hasError_ || errorText != error_) {
        hasError_ = hasError;
        error_ = errorText;
        emit errorChanged();
    }
    store(this, modelMenuTitle_,
          menuTitle(selection, viewModel ? viewModel->aiModels() : std::map<AIProviderID, std::vector<AIModelDescriptor>>{}),
          &MeetingSummaryState::modelMenuTitleChanged);
    // The menu is disabled with no view model, with no providers, or when blocked. A running
    // summary leaves it enabled, as in selectSummaryModel.
    store(this, isModelMenuDisabled_, !viewModel || viewModel->aiProviders().empty() || blocked,
          &MeetingSummaryState::isModelMenuDisabledChanged);
    store(this, modelMenuEntries_, viewModel ? menuEntries(*viewModel, selection) : QVariantList(),
          &MeetingSummaryState::modelMenuEntriesChanged);
}

} // namespace kestu
