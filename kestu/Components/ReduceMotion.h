// Whether the user asked the desktop for less motion. Linux has no Qt API for it: GNOME and most
// desktops keep it as org.gnome.desktop.interface enable-animations (false = reduce), which this
// object reads through GSettings and follows while the program runs. The environment variable
// KESTU_REDUCE_MOTION ("1"/"true"/"yes" or "0"/"false"/"no") overrides the setting.
//
// GSettings delivers changes through the GLib main context, which Qt's event loop runs on Linux.
#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace kestu {

class ReduceMotion : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool reduced READ reduced NOTIFY reducedChanged)

public:
    explicit ReduceMotion(QObject* parent = nullptr);
    ~ReduceMotion() override;

    bool reduced() const { return reduced_; }

signals:
    void reducedChanged();

private:
    static void settingChanged(void* settings, const char* key, void* self);
    void update();

    void* settings_ = nullptr; // GSettings*, when the schema is installed and no override is set
    unsigned long handler_ = 0;
    bool reduced_ = false;
};

} // namespace kestu
