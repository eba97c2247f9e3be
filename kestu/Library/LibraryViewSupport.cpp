/*
 * Keeps one boolean flag in a process-wide object that C++ and QML share. A read answers true once
 * this run has set it, and otherwise asks the user-defaults store. A write goes to memory and,
 * when there is a store, to the store. The change signal fires only when the value a reader would
 * see changes.
 */
#include "kestu/Library/LibraryViewSupport.h"

#include "platform/defaults/UserDefaults.h"

#include <QJSEngine>
#include <QQmlEngine>

namespace kestu {

namespace {
constexpr const char* kExplainedKey = "hasExplainedMeetingPermissions";
}

LibraryDefaults& LibraryDefaults::shared() {
    // Allocated once and never deleted, so the reference stays valid for the whole process.
    static LibraryDefaults* instance = new LibraryDefaults();
    return *instance;
}

LibraryDefaults* LibraryDefaults::create(QQmlEngine*, QJSEngine*) {
    LibraryDefaults* instance = &shared();
    // C++ ownership stops the QML engine from deleting this shared instance.
    QJSEngine::setObjectOwnership(instance, QJSEngine::CppOwnership);
    return instance;
}

void LibraryDefaults::setStore(std::shared_ptr<platform::defaults::UserDefaults> store) {
    // Compared across the swap so that a new store holding true, replacing no store, notifies
    // listeners once.
    const bool before = hasExplainedMeetingPermissions();
    store_ = std::move(store);
    if (hasExplainedMeetingPermissions() != before) emit hasExplainedMeetingPermissionsChanged();
}

bool LibraryDefaults::hasExplainedMeetingPermissions() const {
    // The flag is never set back: true from this run wins over a store that failed to write it.
    if (value_) return true;
    if (store_) {
        if (auto stored = store_->boolean(kExplainedKey)) return *stored;
    }
    return value_;
}

void LibraryDefaults::setHasExplainedMeetingPermissions(bool value) {
    // An unchanged value writes nothing and emits nothing.
    if (hasExplainedMeetingPermissions() == value) return;
    value_ = value;
    if (store_) {
        try {
            store_->setBoolean(kExplainedKey, value);
        } catch (const platform::defaults::UserDefaultsError&) {
            // Kept in memory for this run.
        }
    }
    emit hasExplainedMeetingPermissionsChanged();
}

} // namespace kestu
