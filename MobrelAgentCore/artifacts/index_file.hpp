// The JSON index files of the artifact services ("fetch-index.json", "attachment-index.json"):
// {"version": N, "entries": {key: entry}}, written atomically with the shared JSON writer.
// Reading is lenient per entry and never loses data: a file that does not parse is logged and
// kept aside (".corrupt"), so the next save cannot overwrite what a person might recover.
#pragma once

#include <boost/json/fwd.hpp>

#include <filesystem>
#include <functional>
#include <string_view>

namespace mobrel::core::IndexFile {

// Nothing for a missing or unreadable file. `acceptVersion` false: read as empty (nothing
// logged, the file left). `entry` is called per entry; an entry whose call throws is dropped
// alone. Logs "<name> 解析失败，忽略：..." to `category` for a file that does not parse.
void read(const std::filesystem::path& url, std::string_view category, std::string_view name,
          const std::function<bool(double version)>& acceptVersion,
          const std::function<void(std::string_view key, const boost::json::value& entry)>& entry);

// Creates the folder and replaces the file atomically; a failure is logged as
// "写 <name> 失败：..." and otherwise ignored.
void write(const std::filesystem::path& url, std::string_view category, std::string_view name, int version,
           boost::json::object entries);

}  // namespace mobrel::core::IndexFile
