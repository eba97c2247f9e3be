#pragma once

// The conversation of a language-model session: instructions, prompts, replies, reasoning, tool
// calls and their outputs, each made of text, structured content or image segments. (Not the
// meeting's transcript.)

#include "platform/languagemodel/GenerationValues.h"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace platform::languagemodel {

// An image as RGBA pixels, 8 bits per channel, rows top to bottom, with the EXIF orientation
// (1 to 8) that says how it is to be shown.
struct ImageAttachment {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
    std::uint32_t orientation = 1;
};

struct Transcript {
    struct TextSegment {
        std::string content;
    };
    struct StructuredSegment {
        GeneratedContent content;
    };
    struct AttachmentSegment {
        ImageAttachment image;
    };
    using Segment = std::variant<TextSegment, StructuredSegment, AttachmentSegment>;

    struct ToolDefinition {
        std::string name;
        std::string description;
        GenerationSchema parameters;
    };

    struct Instructions {
        std::vector<Segment> segments;
        std::vector<ToolDefinition> toolDefinitions;
    };
    struct Prompt {
        std::vector<Segment> segments;
    };
    struct ToolCall {
        std::string id;
        std::string toolName;
        GeneratedContent arguments;
    };
    struct ToolCalls {
        std::vector<ToolCall> calls;
    };
    struct ToolOutput {
        std::string id;
        std::string toolName;
        std::vector<Segment> segments;
    };
    struct Response {
        std::vector<Segment> segments;
    };
    struct Reasoning {
        std::vector<Segment> segments;
    };
    using Entry = std::variant<Instructions, Prompt, ToolCalls, ToolOutput, Response, Reasoning>;

    std::vector<Entry> entries;
};

}  // namespace platform::languagemodel
