// GLib's headers use `signals` as a name: include them before any Qt header defines it.
#include <gio/gio.h>

#include "kestu/Components/ReduceMotion.h"

#include <QByteArray>
#include <QtGlobal>

#include <optional>

namespace kestu {
namespace {

constexpr const char* schemaID = "org.gnome.desktop.interface";
// The same key is spelled in the detailed signal name connected in the constructor, so the two
// must match.
constexpr const char* animationsKey = "enable-animations";

std::optional<bool> environmentOverride() {
    // Read once, at construction. Case and surrounding spaces are ignored, so " TRUE " counts as
    // true.
    const QByteArray value = qgetenv("KESTU_REDUCE_MOTION").trimmed().toLower();
    if (value == "1" || value == "true" || value == "yes") return true;
    if (value == "0" || value == "false" || value == "no") return false;
    // Any other value, or no variable at all, leaves the answer to the desktop setting.
    return std::nullopt;
}

} // namespace

ReduceMotion::ReduceMotion(QObject* parent) : QObject(parent) {
    if (const auto forced = environmentOverride()) {
        reduced_ = *forced;
        // No settings object is made here, so settings_ stays null and the destructor has nothing
        // to release.
        return;
    }
    // g_settings_new aborts the process for a missing schema: look it up first.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema = source != nullptr ? g_settings_schema_source_lookup(source, schemaID, TRUE) : nullptr;
    // Without the schema or its key, reduced_ keeps its default false and motion stays on.
    if (schema == nullptr) return;
    const bool hasKey = g_settings_schema_has_key(schema, animationsKey);
    g_settings_schema_unref(schema);
    if (!hasKey) return;
    auto* settings = g_settings_new(schemaID);
    settings_ = settings;
    // The handler receives this object as its user data, so the destructor must disconnect it
    // first.
    handler_ = g_signal_connect(settings, "changed::enable-animations", G_CALLBACK(&ReduceMotion::settingChanged), this);
    reduced_ = !g_settings_get_boolean(settings, animationsKey);
}

ReduceMotion::~ReduceMotion() {
    if (settings_ == nullptr) return;
    g_signal_handler_disconnect(settings_, handler_);
    g_object_unref(settings_);
}

void ReduceMotion::settingChanged(void*, const char*, void* self) { static_cast<ReduceMotion*>(self)->update(); }

void ReduceMotion::update() {
    const bool reduced = !g_settings_get_boolean(static_cast<GSettings*>(settings_), animationsKey);
    // Emits only on a real change, so a repeated notice with the same value stays silent.
    if (reduced == reduced_) return;
    reduced_ = reduced;
    emit reducedChanged();
}

} // namespace kestu
