// The few fields of one transcript line that the page reader looks at, read straight from
// the JSON parser's events without building the line's tree.
//
// Each field holds what a lookup in the line's full tree would give: a text field is set only
// when its member is a string, a flag only when its member is true or false; a repeated key
// replaces the whole earlier value, as it does in the tree. A line whose looked-up objects
// hold a key that is not ASCII is not read here (such a key can name the same text as an ASCII
// key in another spelling): the caller reads it through the tree instead, as it does a line
// that is not JSON.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::connectors::claude {

// A "content" member: absent, a string, an array of blocks, or any other value.
struct ClaudeContentFields {
  enum class Shape : unsigned char { absent, string, array, other };

  // The members of an "input" object that a tool summary may show, in this order.
  static constexpr std::array<std::string_view, 9> kInputKeys = {
      "command", "file_path", "notebook_path", "path", "pattern", "query", "url", "description", "prompt"};

  struct Block {
    bool object = false;      // the element is an object
    bool hasMembers = false;  // ... with at least one member
    std::optional<std::string> type, text, thinking, signature, name;
    bool inputObject = false;  // "input" is an object
    std::array<std::optional<std::string>, kInputKeys.size()> input;
    bool sourceObject = false;  // "source" is an object
    std::optional<std::string> sourceType, sourceData, sourceMediaType;

    // The input member under `key` when it is a string; nullptr otherwise.
    const std::string* inputField(std::string_view key) const;
  };

  Shape shape = Shape::absent;
  std::string text;           // the string, for Shape::string
  std::vector<Block> blocks;  // the elements, for Shape::array
};

struct ClaudeLineFields {
  bool object = false;  // the line is a JSON object (nothing else is set otherwise)
  std::optional<std::string> type;
  bool hasRole = false;
  std::optional<std::string> role;
  std::optional<bool> isSidechain, isMeta, isApiErrorMessage;
  std::optional<std::string> uuid, timestamp;
  bool messageObject = false;  // "message" is an object
  std::optional<std::string> model;     // "message"."model"
  ClaudeContentFields messageContent;   // "message"."content"
  ClaudeContentFields content;          // the line's own "content"
};

// Reads the fields of `line` into `fields` (empty until then); false when the line is not
// JSON as it stands (ill-formed UTF-8 included) or must be read through the full tree.
bool scanClaudeLine(std::string_view line, ClaudeLineFields& fields);

}  // namespace mobrel::connectors::claude
