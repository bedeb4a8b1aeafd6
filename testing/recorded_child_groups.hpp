// What a ChildGroupRecord file lists, for the tests that check a kind of child is recorded
// while it runs (and so ended by the next start when a killed agent left it).
#pragma once

#include "MobrelConnectorKit/transports/child_group_record.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>

namespace mobrel::testing {

// The groups of a record's text.
inline std::set<pid_t> groupsListedIn(std::string_view text) {
  std::set<pid_t> groups;
  for (const auto& entry : kit::ChildGroupRecord::parse(text)) groups.insert(entry.group);
  return groups;
}

// None when the file is gone (the record removes it once nothing runs).
inline std::set<pid_t> recordedGroups(const std::filesystem::path& file) {
  std::ifstream in(file);
  return groupsListedIn(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

}  // namespace mobrel::testing
