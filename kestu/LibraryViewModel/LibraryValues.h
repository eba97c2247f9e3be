// How the library's values look to QML: meetings, people and the two snapshots as gadgets over
// the C++ values, ids as UUID text, and the conversions back.
#pragma once

// moc cannot parse the standard library's C++20 headers; it needs none of these.
#ifndef Q_MOC_RUN
#include "kestu/Model/Meeting.h"
#include "kestu/Model/Person.h"
#include "kestu/Model/TranscriptionModel.h"

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <optional>
#include <string>
#endif

namespace kestu {

QString toQString(const std::string& text);
QString toQString(const UUID& id);
inline QString toQString(const MeetingID& id) { return toQString(id.rawValue); }
inline QString toQString(const PersonID& id) { return toQString(id.rawValue); }
// Nothing for text that is not a UUID.
std::optional<UUID> uuidFromQString(const QString& text);
QDateTime toQDateTime(Date date);

// The meeting's transcript as far as it can be read. The library reads a transcript when it is
// first shown; one whose stored bytes cannot be read shows as none (the row stays as it is, and a
// new transcription replaces it).
const std::optional<Transcript>& readableTranscript(const Meeting& meeting);
// A turn as QML reads it: id, speakerID (null without a speaker), startTime, endTime, text.
QVariantMap turnMap(const TranscriptTurn& turn);

// One meeting as QML reads it; `isValid` is false for "no meeting".
class MeetingValue {
    Q_GADGET
    Q_PROPERTY(bool isValid READ isValid)
    Q_PROPERTY(QString id READ id)
    Q_PROPERTY(QString title READ title)
    Q_PROPERTY(QDateTime startedAt READ startedAt)
    Q_PROPERTY(QVariant endedAt READ endedAt)
    Q_PROPERTY(double duration READ duration)
    Q_PROPERTY(QString status READ status)
    Q_PROPERTY(QVariant recordingAssetName READ recordingAssetName)
    Q_PROPERTY(QVariant failureMessage READ failureMessage)
    Q_PROPERTY(QString transcriptionModelID READ transcriptionModelID)
    Q_PROPERTY(QString transcriptionLanguageID READ transcriptionLanguageID)
    Q_PROPERTY(QVariant transcriptModelID READ transcriptModelID)
    Q_PROPERTY(QVariant transcriptLanguageID READ transcriptLanguageID)
    Q_PROPERTY(QVariant summaryModelSelection READ summaryModelSelection)
    Q_PROPERTY(QVariantList speakerAssignments READ speakerAssignments)
    Q_PROPERTY(bool hasTranscript READ hasTranscript)
    Q_PROPERTY(QVariantList turns READ turns)
    Q_PROPERTY(QVariant summary READ summary)
    Q_PROPERTY(QString summaryMarkdown READ summaryMarkdown)
    Q_PROPERTY(bool canRetryTranscription READ canRetryTranscription)
    Q_PROPERTY(bool canRetranscribe READ canRetranscribe)

public:
    MeetingValue() = default;
    explicit MeetingValue(std::optional<Meeting> meeting) : meeting_(std::move(meeting)) {}

    const std::optional<Meeting>& meeting() const { return meeting_; }

    bool isValid() const { return meeting_.has_value(); }
    QString id() const;
    QString title() const;
    QDateTime startedAt() const;
    QVariant endedAt() const;
    double duration() const;
    QString status() const;
    QVariant recordingAssetName() const;
    QVariant failureMessage() const;
    QString transcriptionModelID() const;
    QString transcriptionLanguageID() const;
    QVariant transcriptModelID() const;
    QVariant transcriptLanguageID() const;
    QVariant summaryModelSelection() const;
    QVariantList speakerAssignments() const;
    bool hasTranscript() const;
    // Each turn: id, speakerID (null without a speaker), startTime, endTime, text.
    QVariantList turns() const;
    // overview, keyPoints, decisions, actionItems (id, task, assignee, dueDate), generatedAt,
    // providerID, modelID; null without a summary.
    QVariant summary() const;
    // What Copy puts on the clipboard; empty without a summary.
    QString summaryMarkdown() const;
    bool canRetryTranscription() const;
    bool canRetranscribe() const;

    friend bool operator==(const MeetingValue&, const MeetingValue&) = default;

private:
    std::optional<Meeting> meeting_;
};

class PersonValue {
    Q_GADGET
    Q_PROPERTY(QString id READ id)
    Q_PROPERTY(QString fullName READ fullName)
    Q_PROPERTY(int colorIndex READ colorIndex)
    Q_PROPERTY(QString initials READ initials)

public:
    PersonValue() = default;
    explicit PersonValue(std::optional<Person> person) : person_(std::move(person)) {}

    const std::optional<Person>& person() const { return person_; }
    QString id() const;
    QString fullName() const;
    int colorIndex() const;
    QString initials() const;

private:
    std::optional<Person> person_;
};

class TranscriptionModelsValue {
    Q_GADGET
    Q_PROPERTY(QString selectedModelID READ selectedModelID)
    Q_PROPERTY(QString selectedLanguageID READ selectedLanguageID)
    // Model raw name → {kind: "downloading" | "failed" | "notDownloaded" | "downloaded" |
    // "validating", progress, message}; a model without a state is absent.
    Q_PROPERTY(QVariantMap states READ states)

public:
    TranscriptionModelsValue() = default;
    explicit TranscriptionModelsValue(TranscriptionModelSnapshot snapshot) : snapshot_(std::move(snapshot)) {}

    const TranscriptionModelSnapshot& snapshot() const { return snapshot_; }
    QString selectedModelID() const;
    QString selectedLanguageID() const;
    QVariantMap states() const;

private:
    TranscriptionModelSnapshot snapshot_;
};

class PlaybackValue {
    Q_GADGET
    Q_PROPERTY(bool isPlaying READ isPlaying)
    Q_PROPERTY(double currentTime READ currentTime)
    Q_PROPERTY(double duration READ duration)

public:
    PlaybackValue() = default;
    explicit PlaybackValue(MeetingPlaybackSnapshot snapshot) : snapshot_(snapshot) {}

    const MeetingPlaybackSnapshot& snapshot() const { return snapshot_; }
    bool isPlaying() const { return snapshot_.isPlaying; }
    double currentTime() const { return snapshot_.currentTime; }
    double duration() const { return snapshot_.duration; }

private:
    MeetingPlaybackSnapshot snapshot_;
};

QVariantList personValues(const std::vector<Person>& people);

} // namespace kestu

Q_DECLARE_METATYPE(kestu::MeetingValue)
Q_DECLARE_METATYPE(kestu::PersonValue)
Q_DECLARE_METATYPE(kestu::TranscriptionModelsValue)
Q_DECLARE_METATYPE(kestu::PlaybackValue)
