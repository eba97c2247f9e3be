// The JSON forms of the model values and the text-level coder built on them.
#include "kestu/Model/JSON.h"

namespace kestu {

namespace {

// Writes an enum-like value as the bare JSON string of its rawValue(); for example,
// MeetingStatus::completed becomes "completed".
template <class Enum>
JSON encodeRawName(Enum value) {
    return std::string(value.rawValue());
}

// Reads a string at the path and maps it through the type's fromRawValue. A string that names no
// case is reported with the path and "is not a known" plus `what`, for example "is not a known
// meeting status".
template <class Enum>
Enum decodeRawName(const JSON& value, const JSONPath& path, std::string_view what) {
    const std::string text = json::readString(value, path);
    const std::optional<Enum> parsed = Enum::fromRawValue(text);
    if (!parsed) json::failDecoding(path, "is not a known " + std::string(what));
    return *parsed;
}

// Converts a nlohmann value into an AIJSONValue recursively. Each array element or object member
// extends the path, so the path's depth measures how deeply the value is nested.
AIJSONValue decodeAIJSONValue(const JSON& value, const JSONPath& path) {
    // The depth is checked before the value is examined. A document nested deeper than
    // maximumNestingDepth fails as a whole with JSONDecodingError instead of recursing further.
    if (path.depth() > json::maximumNestingDepth) {
        throw JSONDecodingError("The data could not be read: it is nested more than " +
                                std::to_string(json::maximumNestingDepth) + " levels deep");
    }
    switch (value.type()) {
    case JSON::value_t::null: return AIJSONValue::null();
    case JSON::value_t::boolean: return AIJSONValue::boolean(value.get<bool>());
    case JSON::value_t::number_integer:
    case JSON::value_t::number_unsigned:
    case JSON::value_t::number_float: {
        // All three nlohmann number types share this branch. When exactInteger yields an int64,
        // the value becomes an integer (42 becomes integer 42); otherwise it is read as a double
        // (2.5 becomes number 2.5).
        if (const std::optional<std::int64_t> integer = json::exactInteger(value)) return AIJSONValue::integer(*integer);
        return AIJSONValue::number(json::readNumber(value, path));
    }
    case JSON::value_t::string: return AIJSONValue::string(value.get<std::string>());
    case JSON::value_t::array: {
        AIJSONValue::Array elements;
        // Reserving first avoids regrowth. Elements keep their order, and each is decoded with its
        // index appended to the path.
        elements.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) elements.push_back(decodeAIJSONValue(value[i], path.index(i)));
        return AIJSONValue::array(std::move(elements));
    }
    case JSON::value_t::object: {
        AIJSONValue::Object members;
        for (const auto& [key, member] : value.items()) {
            // insert_or_assign replaces a member already present under the same key instead of
            // keeping the first one.
            members.insert_or_assign(key, decodeAIJSONValue(member, path.key(key)));
        }
        return AIJSONValue::object(std::move(members));
    }
    // The remaining nlohmann types, such as binary values, are reported as not being JSON values.
    default: json::failDecoding(path, "is not a JSON value");
    }
}

// Mirrors decodeAIJSONValue: the same depth limit applies when writing and is raised as
// JSONEncodingError.
JSON encodeAIJSONValue(const AIJSONValue& value, const JSONPath& path) {
    if (path.depth() > json::maximumNestingDepth) {
        throw JSONEncodingError("The data could not be written: it is nested more than " +
                                std::to_string(json::maximumNestingDepth) + " levels deep");
    }
    switch (value.kind()) {
    case AIJSONValue::Kind::boolean: return value.boolValue();
    case AIJSONValue::Kind::integer: return value.integerValue();
    case AIJSONValue::Kind::number:
        // A NaN or infinite number is refused with its path, so the coder never writes a
        // non-finite number.
        if (!std::isfinite(value.numberValue())) json::failEncoding(path, "is not a finite number");
        return value.numberValue();
    case AIJSONValue::Kind::string: return value.stringValue();
    case AIJSONValue::Kind::array: {
        JSON array = JSON::array();
        const AIJSONValue::Array& elements = value.arrayValue();
        for (std::size_t i = 0; i < elements.size(); ++i) array.push_back(encodeAIJSONValue(elements[i], path.index(i)));
        return array;
    }
    case AIJSONValue::Kind::object: {
        JSON object = JSON::object();
        // Each member is encoded with its key appended to the path and stored under that key.
        for (const auto& [key, member] : value.objectValue()) object[key] = encodeAIJSONValue(member, path.key(key));
        return object;
    }
    case AIJSONValue::Kind::null: return nullptr;
    }
    // Reached only for a kind outside the seven cases, which is written as null.
    return nullptr;
}

} // namespace

// --- Transcript -------------------------------------------------------------------------------

JSON JSONCoding<SpeakerID>::encode(const SpeakerID& value) { return value.rawValue; }
// A speaker is a bare JSON integer, not an object; readInteger decides which numbers it accepts.
SpeakerID JSONCoding<SpeakerID>::decode(const JSON& value, const JSONPath& path) {
    return SpeakerID{json::readInteger(value, path)};
}

// Every field is written under a fixed key; the decoder below reads the same three keys.
JSON JSONCoding<TimedWord>::encode(const TimedWord& value) {
    JSON object = JSON::object();
    json::set(object, "text", value.text);
    json::set(object, "startTime", value.startTime);
    json::set(object, "endTime", value.endTime);
    return object;
}
// The elements of a braced initialiser are evaluated left to right. When several keys are missing,
// the first one in the order text, startTime, endTime is the one reported.
TimedWord JSONCoding<TimedWord>::decode(const JSON& value, const JSONPath& path) {
    const JSONObjectReader reader(value, path);
    return TimedWord{reader.get<std::string>("text"), reader.get<double>("startTime"), reader.get<double>("endTime")};
}

JSON JSONCoding<SpeakerInterval>::encode(const SpeakerInterval& value) {
    JSON object = JSON::object();
    json::set(object, "speakerID", value.speakerID);
    json::set(object, "startTime", value.startTime);
    json::set(object, "endTime", value.endTime);
    return object;
}
SpeakerInterval JSONCoding<SpeakerInterval>::decode(const JSON& value, const JSONPath& path) {
    const JSONObjectReader reader(value, path);
    return SpeakerInterval{reader.get<SpeakerID>("speakerID"), reader.get<double>("startTime"),
                           reader.get<double>("endTime")};
}

// Both keys are required on reading; overlapDuration is a plain double.
JSON JSONCoding<SpeakerAttribution>::encode(const SpeakerAttribution& value) {
    JSON object = JSON::object();
    json::set(object, "speakerID", value.speakerID);
    json::set(object, "overlapDuration", value.overlapDuration);
    return object;
}
SpeakerAttribution JSONCoding<SpeakerAttribution>::decode(const JSON& value, const JSONPath& path) {
    const JSONObjectReader reader(value, path);
    return SpeakerAttribution{reader.get<SpeakerID>("speakerID"), reader.get<double>("overlapDuration")};
}

// A word nests the TimedWord object under "word" and its attributions as an array. Decoding
// requires "attributions" even when it is empty.
JSON JSONCoding<AttributedWord>::encode(const AttributedWord& value) {
    JSON object = JSON::object();
    json::set(object, "word", value.word);
    json::set(object, "attributions", value.attributions);
    return object;
}
AttributedWord JSONCoding<AttributedWord>::decode(const JSON& value, const JSONPath& path) {
    const JSONObjectReader reader(value, path);
    return AttributedWord{reader.get<TimedWord>("word"), reader.get<std::vector<SpeakerAttribution>>("attributions")};
}

JSON JSONCoding<TranscriptTurn>::encode(const TranscriptTurn& value) {
    JSON object = JSON::object();
    json::set(object, "id", value.id);
    // The speaker is optional and is written through setOptional. On reading, getOptional gives
    // nullopt for a missing key or null.
    json::setOptional(object, "speakerID", value.speakerID);
    json::set(object, "startTime", value.startTime);
    json::set(object, "endTime", value.endTime);
    json::set(object, "words", value.words);
    return object;
}
TranscriptTurn JSONCoding<TranscriptTurn>::decode(const JSON& value, const JSONPath& path) {
    const JSONObjectReader reader(value, path);
    return TranscriptTurn{reader.get<UUID>("id"), reader.getOptional<SpeakerID>("speakerID"),
                          reader.get<double>("startTime"), reader.get<double>("endTime"),
                          reader.get<std::vector<AttributedWord>>("words")};
}

// A transcript is an object with a single "turns" array, not a bare array.
JSON JSONCoding<Transcript>::encode(const Transcript& value) {
    JSON object = JSON::object();
    json::set(object, "turns", value.turns);
    return object;
}
Transcript JSONCoding<Transcript>::decode(const JSON& value, const JSONPath& path) {
    const JSONObjectReader reader(value, path);
    return Transcript{reader.get<std::vector<TranscriptTurn>>("turns")};
}

// --- People ---------------------------------------------------------------------------------------

JSON JSONCoding<PersonID>::encode(const PersonID& value) {
    // Unlike SpeakerID, a person id is wrapped as an object with one "rawValue" key holding the
    // UUID; MeetingID uses the same shape.
    JSON object = JSON::object();
    json::set(object, "rawValue", value.rawValue);
    return object;
}
PersonID JSONCoding<PersonID>::decode(const JSON& value, const JSONPath& path) {
    const JSONObjectReader reader(value, path);
    return PersonID{reader.get<UUID>("rawValue")};
}

JSON JSONCoding<SpeakerAssignment>::encode(const SpeakerAssignment& value) {
    JSON object = JSON::object();
    json::set(object, "speakerID", value.speakerID);
    json::set(object, "personID", value.personID);
    return object;
}
// Both keys are required. The pair is read as it stands, with no check against other assignments.
SpeakerAssignment JSONCoding<SpeakerAssignment>::decode(const JSON& value, const JSONPath& path) {
    const JSONObjectReader reader(value, path);
    return SpeakerAssignment{reader.get<SpeakerID>("speakerID"), reader.get<PersonID>("personID")};
}

// --- Meetings -------------------------------------------------------------------------------------

JSON JSONCoding<MeetingID>::encode(const MeetingID& value) {
    JSON object = JSON::object();
    json::set(object, "rawValue", value.rawValue);
    return object;
}
MeetingID JSONCoding<MeetingID>::decode(const JSON& value, const JSONPath& path) {
    const JSONObjectReader reader(value, path);
    return MeetingID{reader.get<UUID>("rawValue")};
}

// Stored as the bare raw name, for example "processing"; the reader accepts only the five names.
JSON JSONCoding<MeetingStatus>::encode(const MeetingStatus& value) { return encodeRawName(value); }
MeetingStatus JSONCoding<MeetingStatus>::decode(const JSON& value, const JSONPath& path) {
    return decodeRawName<MeetingStatus>(value, path, "meeting status");
}

JSON JSONCoding<DiscussionActionItem>::encode(const DiscussionActionItem& value) {
    JSON object = JSON::object();
    json::set(object, "id", value.id);
    json::set(object, "task", value.task);
    json::setOptional(object, "assignee", value.assignee);
    // The due date stays free text, read back through getOptional<std::string>, not the Date
    // coding that generatedAt uses.
    json::setOptional(object, "dueDate", value.dueDate);
    return object;
}
DiscussionActionItem JSONCoding<DiscussionActionItem>::decode(const JSON& value, const JSONPath& path) {
    const JSONObjectReader reader(value, path);
    return DiscussionActionItem{reader.get<UUID>("id"), reader.get<std::string>("task"),
                                reader.getOptional<std::string>("assignee"), reader.getOptional<std::string>("dueDate")};
}

JSON JSONCoding<DiscussionSummary>::encode(const DiscussionSummary& value) {
    JSON object = JSON::object();
    json::set(object, "overview", value.overview);
    json::set(object, "keyPoints", value.keyPoints);
    json::set(object, "decisions", value.decisions);
    json::set(object, "actionItems", value.actionItems);
    json::set(object, "generatedAt", value.generatedAt);
    json::set(object, "providerID", value.providerID);
    json::set(object, "modelID", value.modelID);
    return object;
}
// All seven keys are required. keyPoints, decisions and actionItems must be present even when
// empty.
DiscussionSummary JSONCoding<DiscussionSummary>::decode(const JSON& value, const JSONPath& path) {
    const JSONObjectReader reader(value, path);
    return DiscussionSummary{
        reader.get<std::string>("overview"),
        reader.get<std::vector<std::string>>("keyPoints"),
        reader.get<std::vector<std::string>>("decisions"),
        reader.get<std::vector<DiscussionActionItem>>("actionItems"),
        reader.get<Date>("generatedAt"),
        reader.get<std::string>("providerID"),
        reader.get<std::string>("modelID"),
    };
}

// transcript() returns the shared transcript's value(), so encoding a meeting first reads its
// transcript if that has not happened yet.
JSON JSONCoding<Meeting>::encode(const Meeting& value) {
    JSON object = JSON::object();
    json::set(object, "id", value.id());
    json::set(object, "title", value.title());
    json::set(object, "startedAt", value.startedAt());
    json::setOptional(object, "endedAt", value.endedAt());
    json::set(object, "duration", value.duration());
    json::set(object, "status", value.status());
    json::setOptional(object, "recordingAssetName", value.recordingAssetName());
    json::setOptional(object, "transcript", value.transcript());
    json::setOptional(object, "summary", value.summary());
    json::setOptional(object, "failureMessage", value.failureMessage());
    json::set(object, "transcriptionModelID", value.transcriptionModelID());
    json::set(object, "transcriptionLanguageID", value.transcriptionLanguageID());
    json::setOptional(object, "transcriptModelID", value.transcriptModelID());
    json::setOptional(object, "transcriptLanguageID", value.transcriptLanguageID());
    json::setOptional(object, "summaryModelSelection", value.summaryModelSelection());
    // The assignments are always written, as an array even when there are none.
    json::set(object, "speakerAssignments", value.speakerAssignments());
    return object;
}
Meeting JSONCoding<Meeting>::decode(const JSON& value, const JSONPath& path) {
    const JSONObjectReader reader(value, path);
    // Designated initialisers are evaluated in order, so the first missing or ill-typed key from
    // "id" down is the one reported. transcriptionModelID and transcriptionLanguageID are required
    // here even though Fields gives them defaults. fromFieldsAsGiven keeps the stored assignments
    // unnormalised.
    return Meeting::fromFieldsAsGiven({
        .id = reader.get<MeetingID>("id"),
        .title = reader.get<std::string>("title"),
        .startedAt = reader.get<Date>("startedAt"),
        .endedAt = reader.getOptional<Date>("endedAt"),
        .duration = reader.get<double>("duration"),
        .status = reader.get<MeetingStatus>("status"),
        .recordingAssetName = reader.getOptional<std::string>("recordingAssetName"),
        .transcript = reader.getOptional<Transcript>("transcript"),
        .summary = reader.getOptional<DiscussionSummary>("summary"),
        .failureMessage = reader.getOptional<std::string>("failureMessage"),
        .transcriptionModelID = reader.get<TranscriptionModelID>("transcriptionModelID"),
        .transcriptionLanguageID = reader.get<TranscriptionLanguageID>("transcriptionLanguageID"),
        .transcriptModelID = reader.getOptional<TranscriptionModelID>("transcriptModelID"),
        .transcriptLanguageID = reader.getOptional<TranscriptionLanguageID>("transcriptLanguageID"),
        .summaryModelSelection = reader.getOptional<AIModelSelection>("summaryModelSelection"),
        .speakerAssignments = reader.get<std::vector<SpeakerAssignment>>("speakerAssignments"),
    });
}

// --- Speech models --------------------------------------------------------------------------------

JSON JSONCoding<TranscriptionModelID>::encode(const TranscriptionModelID& value) { return encodeRawName(value); }
// Only names known to TranscriptionModelID::fromRawValue are accepted; any other string fails as
// "is not a known speech model".
TranscriptionModelID JSONCoding<TranscriptionModelID>::decode(const JSON& value, const JSONPath& path) {
    return decodeRawName<TranscriptionModelID>(value, path, "speech model");
}

// Language ids are bare strings. Decoding accepts any string and hands it to the
// TranscriptionLanguageID constructor.
JSON JSONCoding<TranscriptionLanguageID>::encode(const TranscriptionLanguageID& value) { return value.rawValue; }
TranscriptionLanguageID JSONCoding<TranscriptionLanguageID>::decode(const JSON& value, const JSONPath& path) {
    return TranscriptionLanguageID(json::readString(value, path));
}

// --- Language models ------------------------------------------------------------------------------

JSON JSONCoding<AIProviderID>::encode(const AIProviderID& value) { return value.rawValue; }
// Provider ids, like model ids below, pass any string through here without a check against known
// names.
AIProviderID JSONCoding<AIProviderID>::decode(const JSON& value, const JSONPath& path) {
    return AIProviderID(json::readString(value, path));
}

JSON JSONCoding<AIModelID>::encode(const AIModelID& value) { return value.rawValue; }
AIModelID JSONCoding<AIModelID>::decode(const JSON& value, const JSONPath& path) {
    return AIModelID(json::readString(value, path));
}

JSON JSONCoding<AIModelSelection>::encode(const AIModelSelection& value) {
    JSON object = JSON::object();
    json::set(object, "providerID", value.providerID);
    json::set(object, "modelID", value.modelID);
    return object;
}
// Both ids are required; each is decoded through its own coding as a bare string.
AIModelSelection JSONCoding<AIModelSelection>::decode(const JSON& value, const JSONPath& path) {
    const JSONObjectReader reader(value, path);
    return AIModelSelection{reader.get<AIProviderID>("providerID"), reader.get<AIModelID>("modelID")};
}

JSON JSONCoding<AIMessageRole>::encode(const AIMessageRole& value) { return encodeRawName(value); }
// Accepts only the raw names the role type knows; other strings fail as "is not a known message
// role".
AIMessageRole JSONCoding<AIMessageRole>::decode(const JSON& value, const JSONPath& path) {
    return decodeRawName<AIMessageRole>(value, path, "message role");
}

JSON JSONCoding<AIMessage>::encode(const AIMessage& value) {
    JSON object = JSON::object();
    json::set(object, "role", value.role);
    json::set(object, "content", value.content);
    return object;
}
AIMessage JSONCoding<AIMessage>::decode(const JSON& value, const JSONPath& path) {
    const JSONObjectReader reader(value, path);
    return AIMessage{reader.get<AIMessageRole>("role"), reader.get<std::string>("content")};
}

// The encode entry has no path parameter, so the depth is counted from this value itself. The
// decode entry continues the path it is given.
JSON JSONCoding<AIJSONValue>::encode(const AIJSONValue& value) { return encodeAIJSONValue(value, JSONPath()); }
AIJSONValue JSONCoding<AIJSONValue>::decode(const JSON& value, const JSONPath& path) {
    return decodeAIJSONValue(value, path);
}

// --- Text -----------------------------------------------------------------------------------------

template <class T>
std::string encodeJSON(const T& value) {
    // Builds the nlohmann tree through the type's coding, then turns it into text with
    // json::serialize.
    return json::serialize(JSONCoding<T>::encode(value));
}

template <class T>
T decodeJSON(std::string_view text) {
    // Parses the whole text first, then decodes from an empty root path, so form errors name their
    // place from the document's root.
    return JSONCoding<T>::decode(json::parse(text), JSONPath());
}

// The templates are defined in this file, not in JSONCoder.h, so each supported type needs an
// explicit instantiation; a type missing from the list fails to link. __VA_ARGS__ lets a type
// whose template arguments contain commas pass as one argument.
#define KESTU_INSTANTIATE_JSON_TEXT(...)                                                                             \
    template std::string encodeJSON<__VA_ARGS__>(const __VA_ARGS__&);                                                \
    template __VA_ARGS__ decodeJSON<__VA_ARGS__>(std::string_view);

// The list covers the same 23 types that JSONCoder.h names.
KESTU_INSTANTIATE_JSON_TEXT(Meeting)
KESTU_INSTANTIATE_JSON_TEXT(MeetingID)
KESTU_INSTANTIATE_JSON_TEXT(MeetingStatus)
KESTU_INSTANTIATE_JSON_TEXT(DiscussionSummary)
KESTU_INSTANTIATE_JSON_TEXT(DiscussionActionItem)
KESTU_INSTANTIATE_JSON_TEXT(Transcript)
KESTU_INSTANTIATE_JSON_TEXT(TranscriptTurn)
KESTU_INSTANTIATE_JSON_TEXT(AttributedWord)
KESTU_INSTANTIATE_JSON_TEXT(TimedWord)
KESTU_INSTANTIATE_JSON_TEXT(SpeakerAttribution)
KESTU_INSTANTIATE_JSON_TEXT(SpeakerInterval)
KESTU_INSTANTIATE_JSON_TEXT(SpeakerID)
KESTU_INSTANTIATE_JSON_TEXT(PersonID)
KESTU_INSTANTIATE_JSON_TEXT(SpeakerAssignment)
KESTU_INSTANTIATE_JSON_TEXT(std::vector<SpeakerAssignment>)
KESTU_INSTANTIATE_JSON_TEXT(TranscriptionModelID)
KESTU_INSTANTIATE_JSON_TEXT(TranscriptionLanguageID)
KESTU_INSTANTIATE_JSON_TEXT(AIProviderID)
KESTU_INSTANTIATE_JSON_TEXT(AIModelID)
KESTU_INSTANTIATE_JSON_TEXT(AIModelSelection)
KESTU_INSTANTIATE_JSON_TEXT(AIMessageRole)
KESTU_INSTANTIATE_JSON_TEXT(AIMessage)
KESTU_INSTANTIATE_JSON_TEXT(AIJSONValue)

#undef KESTU_INSTANTIATE_JSON_TEXT

} // namespace kestu
