/*
 * Stores the default model selection as JSON bytes in the user defaults and reads it back. One
 * mutex serialises every operation, and each failure is absorbed instead of being thrown.
 */
#include "kestu/AI/AIModelSelectionStore.h"

#include "kestu/Model/JSONCoder.h"
#include "platform/defaults/UserDefaults.h"

#include <string>
#include <vector>

namespace kestu {

UserDefaultsAIModelSelectionStore::UserDefaultsAIModelSelectionStore(
    std::shared_ptr<platform::defaults::UserDefaults> defaults)
    : defaults_(std::move(defaults)) {}

std::optional<AIModelSelection> UserDefaultsAIModelSelectionStore::loadDefaultSelection() {
    // The mutex serialises only this store's own calls; other code holding the same defaults
    // object is not excluded.
    std::lock_guard lock(mutex_);
    const auto data = defaults_->data(key);
    if (!data) return std::nullopt;
    try {
        // Any exception from decoding is caught, not only JSON errors, and the undecodable bytes
        // are left stored.
        return decodeJSON<AIModelSelection>(std::string(data->begin(), data->end()));
    } catch (...) {
        return std::nullopt;
    }
}

void UserDefaultsAIModelSelectionStore::saveDefaultSelection(const AIModelSelection& selection) {
    // Encoding runs inside the lock and the try, so a value that cannot be encoded is absorbed the
    // same way as a failed write.
    std::lock_guard lock(mutex_);
    try {
        const std::string text = encodeJSON(selection);
        // Stored as raw bytes, the form that loadDefaultSelection reads back through data(key).
        defaults_->setData(key, std::vector<std::uint8_t>(text.begin(), text.end()));
    } catch (...) {
        // Nothing to report: the previous value stays.
    }
}

void UserDefaultsAIModelSelectionStore::clearDefaultSelection() {
    std::lock_guard lock(mutex_);
    try {
        defaults_->remove(key);
    } catch (...) {
    }
}

}  // namespace kestu
