// What the transcript view needs from C++: the plain text that its Copy button puts on the
// clipboard, a turn's start as a clock, the texts of the transcription stages, and the turn list
// model with the view model's stage enumeration as QML types.
#pragma once

// moc cannot parse the standard library's C++20 headers; it needs none of these.
#ifndef Q_MOC_RUN
#include "kestu/LibraryViewModel/MeetingLibraryViewModel.h"
#include "kestu/LibraryViewModel/TranscriptTurnListModel.h"
#endif

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqml.h>

namespace kestu {

class TranscriptText : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // The transcript as Copy writes it: the blocks of the turns with text, speakers named from
    // `people` (a list of PersonValue); empty without a transcript or turns.
    Q_INVOKABLE static QString plainText(const QVariant& meeting, const QVariantList& people);

    // A turn's start in seconds as the player's clock shows a time ("01:05"); 00:00 for a time
    // that is not finite.
    Q_INVOKABLE static QString clock(double seconds);

    // What a window shows for a transcription stage; empty for None.
    Q_INVOKABLE static QString stageText(kestu::MeetingLibraryViewModel::Stage stage);
};

// `MeetingLibraryViewModel.Preparing` and the other stages in QML; the view model itself is made
// by the application, never by QML.
struct MeetingLibraryViewModelForeign {
    Q_GADGET
    QML_FOREIGN(kestu::MeetingLibraryViewModel)
    QML_NAMED_ELEMENT(MeetingLibraryViewModel)
    QML_UNCREATABLE("The library view model is made by the application")
};

struct TranscriptTurnListModelForeign {
    Q_GADGET
    QML_FOREIGN(kestu::TranscriptTurnListModel)
    QML_NAMED_ELEMENT(TranscriptTurnListModel)
};

} // namespace kestu
