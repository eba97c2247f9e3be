// The default summary model, kept in the user defaults under "selectedAIModel" as the JSON data of
// an AIModelSelection.
#pragma once

#include "kestu/Model/AIValues.h"

#include <memory>
#include <mutex>
#include <optional>

namespace platform::defaults {
class UserDefaults;
}

namespace kestu {

class AIModelSelectionStoring {
public:
    virtual ~AIModelSelectionStoring() = default;
    // None of these fail.
    virtual std::optional<AIModelSelection> loadDefaultSelection() = 0;
    virtual void saveDefaultSelection(const AIModelSelection& selection) = 0;
    virtual void clearDefaultSelection() = 0;
};

// Thread-safe; operations run one at a time. A missing, foreign (not data) or unreadable value
// loads as no selection and stays stored until it is saved over or cleared; a value that cannot
// be encoded or written leaves the previous one in place.
class UserDefaultsAIModelSelectionStore final : public AIModelSelectionStoring {
public:
    static constexpr const char* key = "selectedAIModel";

    explicit UserDefaultsAIModelSelectionStore(std::shared_ptr<platform::defaults::UserDefaults> defaults);

    std::optional<AIModelSelection> loadDefaultSelection() override;
    void saveDefaultSelection(const AIModelSelection& selection) override;
    void clearDefaultSelection() override;

private:
    const std::shared_ptr<platform::defaults::UserDefaults> defaults_;
    std::mutex mutex_;
};

}  // namespace kestu
