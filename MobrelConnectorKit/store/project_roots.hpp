// Which folders are not projects: the home folder, Desktop, Downloads and Documents in it,
// the system's temporary folders, the agents' own workspace folders and the folder that
// holds all projects. Tasks there are shown but marked outside any project; such folders
// never become projects, auto-approve projects or project roots.
//
// The rule is applied to the text of a path and, for an absolute path, to its canonical form
// as well (dot segments and links resolved where the path exists, normalised text where it
// does not), so that "~/x/..", "~//Documents" or a link to the home folder count like the
// folder they name. A plain value; isOutside may touch the file system (see canonicalizer).
#pragma once

#include "MobrelProtocol/task_record.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace mobrel::kit {

struct OutsideProjectRule {
  // The canonical form of an absolute path, or nullopt; the store passes a caching one.
  using Canonicalizer = std::function<std::optional<std::string>(const std::string& path)>;

  std::string homeDirectory;
  std::map<protocol::TaskSource, std::string> agentWorkspaces;
  std::optional<std::string> projectsRoot;

  bool operator==(const OutsideProjectRule&) const = default;

  // Trims white space and line ends, expands a leading "~" with `home` (when not empty) and
  // drops trailing "/" (a lone "/" stays).
  static std::string normalize(std::string_view path, std::string_view home);

  // Whether the path lies outside any project: by its text, then by its canonical form.
  bool isOutside(std::string_view path) const;
  bool isOutside(std::string_view path, const Canonicalizer& canonical) const;
  // The text-only rule.
  bool isOutsideByText(std::string_view path) const;

  static Canonicalizer defaultCanonicalizer();
};

}  // namespace mobrel::kit
