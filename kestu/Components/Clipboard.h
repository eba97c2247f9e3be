// The system clipboard for the views' Copy buttons: the X11 CLIPBOARD selection.
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace kestu {

class Clipboard : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // Replaces the CLIPBOARD's content by `text` (an empty text included).
    Q_INVOKABLE static void copyText(const QString& text);
    // The CLIPBOARD's current text.
    Q_INVOKABLE static QString text();
};

} // namespace kestu
