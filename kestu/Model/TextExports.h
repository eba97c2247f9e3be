// The texts made the same way wherever they appear: the clock text of a duration, the plain
// text of a transcript and the Markdown of a summary (what the copy commands put on the
// clipboard). Lines are separated by "\n"; no text ends with a line break.
#pragma once

#include "kestu/Model/DiscussionSummary.h"
#include "kestu/Model/Meeting.h"
#include "kestu/Model/Person.h"
#include "kestu/Model/Transcript.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestu {

// "mm:ss" below one hour, "hh:mm:ss" from one hour (hours take as many digits as they
// need). Fractions are cut off. What is no duration gives "00:00": negative values, NaN,
// infinities and values from 2^53 seconds on (where a double no longer counts seconds). Every
// clock text of the views is this one.
std::string formatClockDuration(double seconds);

// How a turn's speaker is named in copied and summarised text: the given name when there is
// one, else "Speaker N", and "Unknown Speaker" for a turn without a speaker.
std::string speakerLabel(const std::optional<SpeakerID>& speaker, const std::string* name);

// "[mm:ss] Label\ntext" for a turn with text, nothing for a turn without. The label is the
// assigned person's name from `names`, "Speaker N", or "Unknown Speaker".
std::optional<std::string> transcriptTurnBlock(const TranscriptTurn& turn, const Meeting& meeting,
                                               const std::unordered_map<PersonID, std::string>& names);

// The blocks of every turn with text, separated by one empty line; empty without a transcript.
std::string transcriptPlainText(const Meeting& meeting, const std::vector<Person>& people);

// "## Title\n\n- item\n- item".
std::string summaryMarkdownSection(const std::string& title, const std::vector<std::string>& items);

// "- [ ] task", then "  - Assignee: ..." and "  - Due: ..." lines when present.
std::string actionItemMarkdown(const DiscussionActionItem& item);

// Overview, Key Points, Decisions and Action Items sections, the empty ones left out
// (the overview is always there).
std::string summaryMarkdown(const DiscussionSummary& summary);

} // namespace kestu
