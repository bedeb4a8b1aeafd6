// Folders the phone asks for when it starts a task in a project that does not exist yet:
// checking a chosen parent folder, and creating the new folder under it or under the
// projects root.
//
// The parent comes from the phone, so it is resolved (links and dot segments) before it is
// checked, and the new folder is made with mkdirat relative to the opened parent: a folder,
// file or link that appears at the name after the check is reported as existing, never
// silently taken, and a parent swapped for a link after the check is refused.
//
// Synchronous and stateless; touches only the file system. Refusals throw
// NewProjectFolderError whose what() is the text for the phone.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mobrel::kit {

class NewProjectFolderError : public std::runtime_error {
 public:
  explicit NewProjectFolderError(const std::string& message) : std::runtime_error(message) {}
};

namespace NewProjectFolder {

// The real path of the chosen parent folder, after checking, in order: the computer
// supports a chosen parent, the path is absolute (not trimmed, "~" not expanded), something
// exists there, it is a directory, and this user may create entries in it.
std::string validateParent(const std::string& path, bool supported);

// Creates the folder `name` (trimmed) under `parent` (a path validateParent returned) or,
// without one, under `projectsRoot` ("~" expanded with `home`; created with its missing
// ancestors when needed), and returns the base path with the name appended.
std::string create(std::string_view name, const std::optional<std::string>& parent,
                   const std::optional<std::string>& projectsRoot, const std::string& home);

}  // namespace NewProjectFolder
}  // namespace mobrel::kit
