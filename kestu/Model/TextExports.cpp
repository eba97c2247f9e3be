/*
 * Turns meetings, turns and summaries into fixed plain-text and Markdown forms.
 * formatClockDuration gives each turn's time stamp. speakerLabel and a PersonID-to-name map give
 * each speaker's label. transcriptTurnBlock joins time stamp, label and text into one block, and
 * transcriptPlainText joins the blocks. Summaries are built from a section helper and a per-item
 * helper.
 */
#include "kestu/Model/TextExports.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace kestu {

std::string formatClockDuration(double seconds) {
    // Whole seconds, truncated toward zero. What is no duration reads as zero: NaN, negatives,
    // infinities and values from 2^53 on, where a double no longer counts single seconds.
    std::int64_t total = 0;
    // The range check is false for NaN, so NaN stays 0, and values under one second also read as
    // 0. For 3725.9: total 3725, hours 1, minutes (3725 - 3600) / 60 = 2, seconds 5, giving
    // "01:02:05".
    if (seconds >= 1 && seconds < 9007199254740992.0) total = static_cast<std::int64_t>(seconds);
    const std::int64_t hours = total / 3600;
    const std::int64_t minutes = (total - hours * 3600) / 60;
    const std::int64_t secs = total % 60;
    // Below 2^53 seconds the hours take at most 13 digits, which fits this buffer.
    char buffer[48];
    if (total < 3600) {
        std::snprintf(buffer, sizeof buffer, "%02lld:%02lld", static_cast<long long>(minutes),
                      static_cast<long long>(secs));
    } else {
        std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld", static_cast<long long>(hours),
                      static_cast<long long>(minutes), static_cast<long long>(secs));
    }
    return buffer;
}

std::string speakerLabel(const std::optional<SpeakerID>& speaker, const std::string* name) {
    // A turn without a speaker is "Unknown Speaker" even if a name is passed.
    if (!speaker) return "Unknown Speaker";
    if (name) return *name;
    return "Speaker " + std::to_string(speaker->rawValue);
}

std::optional<std::string> transcriptTurnBlock(const TranscriptTurn& turn, const Meeting& meeting,
                                               const std::unordered_map<PersonID, std::string>& names) {
    std::string text = turn.text();
    if (text.empty()) return std::nullopt;
    const std::string* name = nullptr;
    // A name is used only when the speaker is assigned to a person who appears in names; otherwise
    // the label falls back to "Speaker N".
    if (turn.speakerID) {
        if (const std::optional<PersonID> person = meeting.assignedPersonID(*turn.speakerID)) {
            if (const auto found = names.find(*person); found != names.end()) name = &found->second;
        }
    }
    const std::string label = speakerLabel(turn.speakerID, name);
    // Built by appending: GCC 12 warns falsely about `"literal" + std::string&&`.
    std::string block = "[";
    block += formatClockDuration(turn.startTime);
    block += "] ";
    block += label;
    block += '\n';
    block += text;
    return block;
}

std::string transcriptPlainText(const Meeting& meeting, const std::vector<Person>& people) {
    std::unordered_map<PersonID, std::string> names;
    // insert_or_assign lets a later person with a repeated id replace the earlier name.
    for (const Person& person : people) names.insert_or_assign(person.id(), person.fullName());
    if (!meeting.transcript()) return {};
    std::string result;
    for (const TranscriptTurn& turn : meeting.transcript()->turns) {
        std::optional<std::string> block = transcriptTurnBlock(turn, meeting, names);
        if (!block) continue;
        // The separator goes only between blocks, so the text never ends with line breaks, and
        // skipped turns leave no blank blocks.
        if (!result.empty()) result += "\n\n";
        result += *block;
    }
    return result;
}

std::string summaryMarkdownSection(const std::string& title, const std::vector<std::string>& items) {
    // For "Decisions" with items a and b this gives "## Decisions\n\n- a\n- b"; summaryMarkdown
    // calls it only with non-empty lists.
    std::string text = "## " + title + "\n\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += "\n";
        text += "- " + items[i];
    }
    return text;
}

std::string actionItemMarkdown(const DiscussionActionItem& item) {
    std::string text = "- [ ] " + item.task;
    // The assignee and due lines are indented two spaces, nesting them under the checkbox item.
    if (item.assignee) text += "\n  - Assignee: " + *item.assignee;
    if (item.dueDate) text += "\n  - Due: " + *item.dueDate;
    return text;
}

std::string summaryMarkdown(const DiscussionSummary& summary) {
    // The Overview heading is always written, even when the overview text is empty.
    std::string text = "## Overview\n\n" + summary.overview;
    if (!summary.keyPoints.empty()) text += "\n\n" + summaryMarkdownSection("Key Points", summary.keyPoints);
    if (!summary.decisions.empty()) text += "\n\n" + summaryMarkdownSection("Decisions", summary.decisions);
    if (!summary.actionItems.empty()) {
        text += "\n\n## Action Items\n\n";
        for (std::size_t i = 0; i < summary.actionItems.size(); ++i) {
            if (i > 0) text += "\n";
            text += actionItemMarkdown(summary.actionItems[i]);
        }
    }
    return text;
}

} // namespace kestu
