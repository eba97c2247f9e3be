// What the transcript view needs from C++: the plain text that its Copy button puts on the
// clipboard, and a turn's start as a clock.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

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
};

} // namespace kestu
