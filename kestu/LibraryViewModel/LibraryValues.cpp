/*
 * Converts the library's C++ values into the Qt types QML reads. Free helpers turn text, UUIDs and
 * Dates into QString and UTC QDateTime, and each gadget getter reads its held optional Meeting,
 * optional Person or model snapshot at the moment QML asks. The MeetingValue and PersonValue
 * getters check their optional first and answer with empty text, a null QVariant, zero or false
 * when it is empty, so a "no meeting" value reads as blanks instead of failing. Nested parts such
 * as turns, summaries, speaker assignments and model states are rebuilt as fresh QVariantMap and
 * QVariantList values on every read, and absent optionals inside them become null.
 */
#include "kestu/LibraryViewModel/LibraryValues.h"

#include "kestu/Model/TextExports.h"

#include <QTimeZone>

#include <cmath>

namespace kestu {

QString toQString(const std::string& text) { return QString::fromStdString(text); }
// The UUID's text form comes from uuidString, which is the form uuidFromQString below expects
// back.
QString toQString(const UUID& id) { return QString::fromStdString(id.uuidString()); }

// Passes the text straight to UUID::parse, so what counts as valid text is whatever that parser
// accepts.
std::optional<UUID> uuidFromQString(const QString& text) { return UUID::parse(text.toStdString()); }

QDateTime toQDateTime(Date date) {
    // Floors to whole milliseconds instead of truncating, so a date before 1970 moves to the
    // earlier millisecond: -0.0015 s is -1.5 ms, floored to -2, where a plain cast would give -1.
    const double milliseconds = std::floor(date.timeIntervalSince1970() * 1000.0);
    // Pinned to UTC so this conversion applies no local-zone offset to the instant.
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(milliseconds), QTimeZone::utc());
}

namespace {

// An absent string becomes a null QVariant, which QML sees as null and not as an empty string.
QVariant optionalText(const std::optional<std::string>& text) {
    return text ? QVariant(toQString(*text)) : QVariant();
}

QVariantMap selectionMap(const AIModelSelection& selection) {
    return {{"providerID", toQString(selection.providerID.rawValue)},
            {"modelID", toQString(selection.modelID.rawValue)}};
}

// Every Kind named in the code has its own case; the trailing empty return is reached only by a
// value outside them, such as one cast from an integer.
QString stateKind(TranscriptionModelState::Kind kind) {
    switch (kind) {
    case TranscriptionModelState::Kind::downloading: return "downloading";
    case TranscriptionModelState::Kind::failed: return "failed";
    case TranscriptionModelState::Kind::notDownloaded: return "notDownloaded";
    case TranscriptionModelState::Kind::downloaded: return "downloaded";
    case TranscriptionModelState::Kind::validating: return "validating";
    }
    return {};
}

QStringList textList(const std::vector<std::string>& items) {
    QStringList list;
    for (const auto& item : items) list << toQString(item);
    return list;
}

} // namespace

QString MeetingValue::id() const { return meeting_ ? toQString(meeting_->id()) : QString(); }
QString MeetingValue::title() const { return meeting_ ? toQString(meeting_->title()) : QString(); }
QDateTime MeetingValue::startedAt() const { return meeting_ ? toQDateTime(meeting_->startedAt()) : QDateTime(); }
// Null both without a meeting and while the meeting has no end time.
QVariant MeetingValue::endedAt() const {
    return meeting_ && meeting_->endedAt() ? QVariant(toQDateTime(*meeting_->endedAt())) : QVariant();
}
double MeetingValue::duration() const { return meeting_ ? meeting_->duration() : 0; }
QString MeetingValue::status() const {
    // Status and the transcription model ID go through fromUtf8 on their raw value, not through
    // toQString, which takes a std::string.
    return meeting_ ? QString::fromUtf8(meeting_->status().rawValue()) : QString();
}
QVariant MeetingValue::recordingAssetName() const {
    return meeting_ ? optionalText(meeting_->recordingAssetName()) : QVariant();
}
QVariant MeetingValue::failureMessage() const {
    return meeting_ ? optionalText(meeting_->failureMessage()) : QVariant();
}
QString MeetingValue::transcriptionModelID() const {
    return meeting_ ? QString::fromUtf8(meeting_->transcriptionModelID().rawValue()) : QString();
}
QString MeetingValue::transcriptionLanguageID() const {
    return meeting_ ? toQString(meeting_->transcriptionLanguageID().rawValue) : QString();
}
// Unlike transcriptionModelID, which is a plain value, the transcript's model ID is optional and
// reads as null when none is recorded.
QVariant MeetingValue::transcriptModelID() const {
    if (!meeting_ || !meeting_->transcriptModelID()) return {};
    return QString::fromUtf8(meeting_->transcriptModelID()->rawValue());
}
QVariant MeetingValue::transcriptLanguageID() const {
    if (!meeting_ || !meeting_->transcriptLanguageID()) return {};
    return toQString(meeting_->transcriptLanguageID()->rawValue);
}
QVariant MeetingValue::summaryModelSelection() const {
    if (!meeting_ || !meeting_->summaryModelSelection()) return {};
    return selectionMap(*meeting_->summaryModelSelection());
}
// The list keeps the meeting's assignment order, and each speaker ID is wrapped explicitly as a
// qint64 QVariant.
QVariantList MeetingValue::speakerAssignments() const {
    QVariantList list;
    if (!meeting_) return list;
    for (const auto& assignment : meeting_->speakerAssignments()) {
        list << QVariantMap{{"speakerID", QVariant::fromValue<qint64>(assignment.speakerID.rawValue)},
                            {"personID", toQString(assignment.personID)}};
    }
    return list;
}
// Any std::exception thrown while reading the transcript yields a reference to a function-local
// static empty optional. It is static because the function returns a reference, which must outlive
// the call.
const std::optional<Transcript>& readableTranscript(const Meeting& meeting) {
    static const std::optional<Transcript> none;
    try {
        return meeting.transcript();
    } catch (const std::exception&) {
        return none;
    }
}

QVariantMap turnMap(const TranscriptTurn& turn) {
    return QVariantMap{
        {"id", toQString(turn.id)},
        {"speakerID", turn.speakerID ? QVariant::fromValue<qint64>(turn.speakerID->rawValue) : QVariant()},
        {"startTime", turn.startTime},
        {"endTime", turn.endTime},
        {"text", toQString(turn.text())},
    };
}

// A transcript that throws when read counts as absent here, and turns then returns an empty list
// for the same meeting.
bool MeetingValue::hasTranscript() const { return meeting_ && readableTranscript(*meeting_); }
QVariantList MeetingValue::turns() const {
    QVariantList list;
    if (!meeting_) return list;
    // Held by reference, so the transcript is not copied just to list its turns.
    const std::optional<Transcript>& transcript = readableTranscript(*meeting_);
    if (!transcript) return list;
    for (const auto& turn : transcript->turns) list << turnMap(turn);
    return list;
}
// Assignee and due date become null per action item when absent, and the whole map is null without
// a summary.
QVariant MeetingValue::summary() const {
    if (!meeting_ || !meeting_->summary()) return {};
    const DiscussionSummary& summary = *meeting_->summary();
    QVariantList actionItems;
    for (const auto& item : summary.actionItems) {
        actionItems << QVariantMap{{"id", toQString(item.id)},
                                   {"task", toQString(item.task)},
                                   {"assignee", optionalText(item.assignee)},
                                   {"dueDate", optionalText(item.dueDate)}};
    }
    return QVariantMap{{"overview", toQString(summary.overview)},
                       {"keyPoints", textList(summary.keyPoints)},
                       {"decisions", textList(summary.decisions)},
                       {"actionItems", actionItems},
                       {"generatedAt", toQDateTime(summary.generatedAt)},
                       {"providerID", toQString(summary.providerID)},
                       {"modelID", toQString(summary.modelID)}};
}
QString MeetingValue::summaryMarkdown() const {
    if (!meeting_ || !meeting_->summary()) return {};
    // The kestu:: qualification is needed: unqualified, the name would find this member function,
    // which takes no arguments, and would not find the free function.
    return toQString(kestu::summaryMarkdown(*meeting_->summary()));
}
// Both flags are false without a meeting and otherwise delegate the decision to Meeting.
bool MeetingValue::canRetryTranscription() const { return meeting_ && meeting_->canRetryTranscription(); }
bool MeetingValue::canRetranscribe() const { return meeting_ && meeting_->canRetranscribe(); }

QString PersonValue::id() const { return person_ ? toQString(person_->id()) : QString(); }
QString PersonValue::fullName() const { return person_ ? toQString(person_->fullName()) : QString(); }
// Colour index 0 stands for "no person" as well as for a real first colour.
int PersonValue::colorIndex() const { return person_ ? person_->colorIndex() : 0; }
QString PersonValue::initials() const { return person_ ? toQString(person_->initials()) : QString(); }

QString TranscriptionModelsValue::selectedModelID() const {
    // The snapshot is held by value, so these getters have no empty case; a default-built value
    // reads its default snapshot.
    return QString::fromUtf8(snapshot_.selectedModelID.rawValue());
}
QString TranscriptionModelsValue::selectedLanguageID() const { return toQString(snapshot_.selectedLanguageID.rawValue); }
// Keyed by the model's raw value. QVariantMap sorts its keys, so QML sees the models in key order
// whatever the snapshot's order, and a repeated key keeps the last state inserted.
QVariantMap TranscriptionModelsValue::states() const {
    QVariantMap map;
    for (const auto& [model, state] : snapshot_.states) {
        map.insert(QString::fromUtf8(model.rawValue()),
                   QVariantMap{{"kind", stateKind(state.kind())},
                               {"progress", state.progress()},
                               {"message", toQString(state.message())}});
    }
    return map;
}

QVariantList personValues(const std::vector<Person>& people) {
    QVariantList list;
    // Each Person is wrapped in a PersonValue gadget; QVariant::fromValue relies on the header's
    // Q_DECLARE_METATYPE for that type.
    for (const auto& person : people) list << QVariant::fromValue(PersonValue(person));
    return list;
}

} // namespace kestu
