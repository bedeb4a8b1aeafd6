/*
 * Builds the text and JSON that tell an agent which share tools exist, and maps tool names to
 * MCPTool and back. The lookup from text goes through the function that spells the names, so those
 * two directions cannot disagree. The tool list spells the same names again as literals, so a
 * rename has to be made in both places or a listed tool will no longer resolve. No state is kept
 * between calls: each result is built from the arguments and constants.
 */
#include "tools/mcp_tool_catalogue.hpp"

namespace mobrel::tools::MCPCatalogue {

// The command-line sentence is added only when a path is given, and starts with a space because
// the fixed text ends without one. With "/opt/mobrel" the text ends "...program at /opt/mobrel
// (see --help)." The path goes in verbatim, without quoting, and a present but empty one still
// adds the sentence.
std::string instructions(const std::optional<std::string>& cliPath) {
  std::string text =
      "Use these tools to show your work to the user. They sent this task from their phone through Mobrel and cannot "
      "see this computer's screen or open its localhost URLs. Use share_preview for web pages (pass `command` so "
      "Mobrel keeps the dev server running, or `directory` for a static build), share_file for screenshots and other "
      "files, and share_link for public URLs.";
  if (cliPath) text += " The same tools are available as a command-line program at " + *cliPath + " (see --help).";
  return text;
}

// Tries each tool against its own spelling. The enumerators are listed by hand because C++ cannot
// iterate an enum: a tool added to MCPTool but not here gets nullopt even if name() spells it. The
// whole text must match, so "share_file " with a trailing space finds nothing.
std::optional<MCPTool> named(std::string_view text) {
  for (const auto tool : {MCPTool::sharePreview, MCPTool::shareFile, MCPTool::shareLink, MCPTool::stopPreview,
                          MCPTool::listShares}) {
    if (name(tool) == text) return tool;
  }
  return std::nullopt;
}

// The returned views point at string literals, so they stay valid for the life of the program. The
// switch has no default, which lets a compiler warn when a new enumerator has no case.
std::string_view name(MCPTool tool) {
  switch (tool) {
    case MCPTool::sharePreview: return "share_preview";
    case MCPTool::shareFile: return "share_file";
    case MCPTool::shareLink: return "share_link";
    case MCPTool::stopPreview: return "stop_preview";
    case MCPTool::listShares: return "list_shares";
  }
  // Reached only by a value outside the enumerators; without it such a call would run off the end
  // of a non-void function, which is undefined behaviour.
  return {};
}

// Covers the names that the tool list marks as required. Another argument, such as "port", gives
// an empty view, so a newly required argument needs a line here to have a hint.
std::string_view hint(std::string_view argument) {
  if (argument == "path") return "the file to share";
  if (argument == "url") return "the public http(s) URL to share";
  if (argument == "id") return "the preview id from share_preview or list_shares";
  return {};
}

// Setting additionalProperties to false makes an argument that is not in `properties` invalid, so
// whatever a tool accepts has to be listed there. The required names are not checked against the
// properties; a misspelt one would yield a schema that no call can satisfy.
JSONValue objectSchema(JSONValue::Object properties, const std::vector<std::string>& required) {
  JSONValue::Object schema{{"type", "object"}, {"properties", JSONValue(std::move(properties))}, {"additionalProperties", false}};
  // Older JSON Schema drafts forbid an empty "required" array, so the key is left out instead.
  // With no properties and no required names the result holds just "type", an empty "properties"
  // and "additionalProperties".
  if (!required.empty()) {
    JSONValue::Array names;
    for (const auto& n : required) names.emplace_back(n);
    schema["required"] = JSONValue(std::move(names));
  }
  return JSONValue(std::move(schema));
}

namespace {

// Sets no length or format, so an empty string also satisfies the schema; further conditions on
// the value appear only in the description text.
JSONValue stringArgument(std::string_view description) {
  return JSONValue(JSONValue::Object{{"type", "string"}, {"description", description}});
}

// The keys are the ones MCP defines for a tool: `name` is what a client sends back in tools/call,
// while `title` is for display.
JSONValue tool(std::string_view name, std::string_view title, std::string_view description, JSONValue schema) {
  return JSONValue(JSONValue::Object{
      {"name", name}, {"title", title}, {"description", description}, {"inputSchema", std::move(schema)}});
}

constexpr std::string_view kTitleDescription = "Short title shown on the phone.";

}  // namespace

// The descriptions are instructions to the agent, so changing their wording can change how it uses
// the tools. Limits quoted in them (about 2 hours, 10 MB, about a minute) are plain text that
// nothing here enforces, and must be kept in step with the code that does.
JSONValue toolsList() {
  JSONValue::Array tools;
  // No argument is marked required, because "required" alone cannot express "either port or
  // directory". Both {} and a call with port and directory together therefore satisfy this schema;
  // the rule, like the one that `command` needs `port`, is stated only in the descriptions.
  tools.push_back(tool(
      "share_preview", "Share a web page preview",
      "Let the user open a web page from this computer on their phone. The user sent this task from their phone "
      "through Mobrel: they are not at this computer and cannot open localhost URLs, so use this whenever you build "
      "or change something visual. It creates a temporary preview (about 2 hours) that the user opens from this task "
      "in the Mobrel app.\n\nGive exactly one of:\n- `port`: a web server on this computer. To run a dev server, also "
      "pass its `command` (and `cwd`) instead of starting it yourself: background processes you start may be killed "
      "when your turn ends, while Mobrel keeps a command it started running until the preview stops. The call "
      "returns once the port accepts connections (it waits up to about a minute).\n- `directory`: a folder of static "
      "files such as a build output; directory requests serve `index.html`.\n\nIn the page, call APIs through "
      "relative URLs or the dev server's proxy: hard-coded `http://localhost:<other port>` URLs do not work on the "
      "phone. Sharing the same port or directory again replaces the earlier preview.",
      objectSchema(
          {{"port", JSONValue(JSONValue::Object{
                        {"type", "integer"},
                        {"minimum", 1},
                        {"maximum", 65535},
                        {"description", "Port of the web server on this computer. Required together with `command`."}})},
           {"directory", stringArgument("Folder of static files to serve instead of a port. Absolute, or relative to "
                                        "this MCP server's working directory.")},
           {"command",
            stringArgument("Shell command that starts a dev server listening on `port`, for example `npm run dev -- "
                           "--port 5173`. Mobrel runs it in the user's shell without login files, with your PATH in "
                           "front of its own, keeps it running while the preview is shared and stops it afterwards. Do "
                           "not also start the same server yourself.")},
           {"cwd", stringArgument("Directory to run `command` in, usually the project root. Absolute, or relative to "
                                  "this MCP server's working directory, which is also the default.")},
           {"title", stringArgument(kTitleDescription)}},
          {})));
  tools.push_back(tool(
      "share_file", "Share a file",
      "Send a file from this computer to the user's phone: a screenshot, an image, a video, a PDF, a document or any "
      "other file type (archives, data files, design files…) up to 10 MB. Videos are compressed automatically. Images "
      "and videos are shown in the task on the phone; other files open in the phone's viewer when it supports the "
      "type and can always be saved from there. The user cannot see this computer's screen, so when something visual "
      "matters, take a screenshot and share it.",
      objectSchema({{"path", stringArgument("File to share. Absolute, or relative to this MCP server's working directory.")},
                    {"title", stringArgument(kTitleDescription)}},
                   {"path"})));
  // The http(s) condition is only in the wording: the schema accepts any string as `url`.
  tools.push_back(tool("share_link", "Share a link",
                       "Send a public http(s) link to the user's phone, such as a deployed site, a pull request or "
                       "documentation. For pages served from this computer (localhost), use share_preview instead.",
                       objectSchema({{"url", stringArgument("Public http:// or https:// URL.")},
                                     {"title", stringArgument(kTitleDescription)}},
                                    {"url"})));
  tools.push_back(tool("stop_preview", "Stop a preview",
                       "Stop sharing a preview created with share_preview. This closes the link on the phone and stops "
                       "the dev server command Mobrel started for it. Previews also expire on their own after about 2 "
                       "hours.",
                       objectSchema({{"id", stringArgument("Preview id returned by share_preview or list_shares.")}},
                                    {"id"})));
  // With no properties and additional ones disallowed, an empty object is the only argument value
  // that fits.
  tools.push_back(tool("list_shares", "List shared items",
                       "List what this task has shared to the user's phone (previews, images, files and links), newest "
                       "first, with their ids.",
                       objectSchema({}, {})));
  return JSONValue(std::move(tools));
}

}  // namespace mobrel::tools::MCPCatalogue
