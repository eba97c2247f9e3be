// The structured summary of a meeting that a summary service writes, with its action items.
#pragma once

#include "kestu/Model/Date.h"
#include "kestu/Model/UUID.h"

#include <optional>
#include <string>
#include <vector>

namespace kestu {

struct DiscussionActionItem {
    UUID id;
    std::string task;
    std::optional<std::string> assignee;
    // Free text ("next Friday"), not a date value.
    std::optional<std::string> dueDate;

    friend bool operator==(const DiscussionActionItem& a, const DiscussionActionItem& b);
};

struct DiscussionSummary {
    std::string overview;
    std::vector<std::string> keyPoints;
    std::vector<std::string> decisions;
    std::vector<DiscussionActionItem> actionItems;
    Date generatedAt;
    // The AIProviderID text of the provider and the model's name, as plain strings.
    std::string providerID;
    std::string modelID;

    friend bool operator==(const DiscussionSummary& a, const DiscussionSummary& b);
};

} // namespace kestu
