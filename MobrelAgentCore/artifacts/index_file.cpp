/*
 * Reads and writes a versioned JSON index, leaving the meaning of its entries to the caller's
 * callbacks. Neither function reports failure to its caller, so an index problem costs cached
 * knowledge and does not stop the work.
 */
#include "MobrelAgentCore/artifacts/index_file.hpp"
#include "platform/atomic_file.hpp"

#include "MobrelConnectorKit/runtime/atomic_file.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "platform/log.hpp"

#include <boost/json.hpp>
#include <spdlog/spdlog.h>

namespace mobrel::core::IndexFile {

void read(const std::filesystem::path& url, std::string_view category, std::string_view name,
          const std::function<bool(double version)>& acceptVersion,
          const std::function<void(std::string_view key, const boost::json::value& entry)>& entry) {
  std::optional<std::string> text;
  try {
    text = kit::readFileIfExists(url);
  } catch (const std::exception&) {
    // A file that cannot be read may still be intact, so it is not set aside as a corrupt one is.
    return;
  }
  if (!text) return;
  try {
    const auto root = protocol::ProtocolJSON::parse(*text);
    const auto& object = root.as_object();
    const auto& version = object.at("version");
    const auto& entries = object.at("entries").as_object();
    // A version that is not a number or not accepted leaves the file in place, while a missing
    // "version" or "entries" throws and sets it aside.
    if (!version.is_number() || !acceptVersion(version.to_number<double>())) return;
    for (const auto& [key, value] : entries) {
      try {
        // The inner catch keeps one bad entry from reaching the outer one, which would set the
        // whole file aside.
        entry(key, value);
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception& error) {
    platform::log(std::string(category))->error("{} 解析失败，忽略：{}", name, error.what());
    try {
      kit::setAsideCorruptFile(url);
    } catch (const std::exception&) {
    }
  }
}

void write(const std::filesystem::path& url, std::string_view category, std::string_view name, int version,
           boost::json::object entries) {
  try {
    platform::createMissingPrivateFolders(url.parent_path());
    const boost::json::value file = boost::json::object{{"version", version}, {"entries", std::move(entries)}};
    kit::writeFileAtomically(url, protocol::ProtocolJSON::encode(file));
  } catch (const std::exception& error) {
    platform::log(std::string(category))->error("写 {} 失败：{}", name, error.what());
  }
}

}  // namespace mobrel::core::IndexFile
