/*
 * Turns the values the QML transcript view passes into text: a meeting with its people into the
 * plain text Copy writes, seconds into a clock, and a transcription stage into its label.
 */
#include "kestu/Transcript/TranscriptViewSupport.h"

#include "kestu/LibraryViewModel/LibraryValues.h"
#include "kestu/Model/TextExports.h"

#include <cmath>

namespace kestu {

QString TranscriptText::plainText(const QVariant& meeting, const QVariantList& people) {
    const auto value = qvariant_cast<MeetingValue>(meeting);
    // A meeting value that holds no meeting gives an empty text.
    if (!value.meeting()) return {};
    std::vector<Person> persons;
    persons.reserve(people.size());
    for (const QVariant& entry : people) {
        const auto person = qvariant_cast<PersonValue>(entry).person();
        // Entries whose cast yields no person are skipped rather than failing the copy.
        if (person) persons.push_back(*person);
    }
    return QString::fromStdString(kestu::transcriptPlainText(*value.meeting(), persons));
}

QString TranscriptText::clock(double seconds) {
    return QString::fromStdString(formatClockDuration(seconds));
}

QString TranscriptText::stageText(MeetingLibraryViewModel::Stage stage) {
    // The system's own texts, shown verbatim.
    switch (stage) {
    case MeetingLibraryViewModel::Stage::None: return {};
    case MeetingLibraryViewModel::Stage::Preparing: return QStringLiteral("Preparing audio and offline models…");
    case MeetingLibraryViewModel::Stage::Processing: return QStringLiteral("Transcribing and detecting speakers…");
    case MeetingLibraryViewModel::Stage::Assembling: return QStringLiteral("Assembling transcript…");
    }
    // Reached only for a value outside the listed stages, such as one cast from an integer.
    return {};
}

} // namespace kestu
