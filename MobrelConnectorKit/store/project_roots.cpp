/*
 * Decides whether a path is one of the general folders that do not count as a project, such as the
 * home folder, a temporary folder or an agent's workspace. The path and the folders are normalised
 * to comparable text and matched exactly; if that finds nothing, both sides are resolved to
 * canonical paths and compared again.
 */
#include "MobrelConnectorKit/store/project_roots.hpp"

#include "MobrelConnectorKit/runtime/platform_path.hpp"
#include "MobrelProtocol/unicode_text.hpp"

#include <array>
#include <vector>

namespace mobrel::kit {

namespace {

constexpr std::array<std::string_view, 3> systemRoots{"/", "/tmp", "/private/tmp"};
constexpr std::array<std::string_view, 3> homeFolders{"Desktop", "Downloads", "Documents"};

// Turns a home of "/" into an empty string, so that appending gives "/Desktop" and not
// "//Desktop".
std::string withoutOneTrailingSlash(std::string text) {
  if (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// The folders that are not projects, as normalised text, home expanded with `h`.
std::vector<std::string> outsideFolders(const OutsideProjectRule& rule, const std::string& h) {
  std::vector<std::string> out;
  for (auto root : systemRoots) out.emplace_back(root);
  if (!h.empty()) {
    out.push_back(h);
    for (auto name : homeFolders) out.push_back(withoutOneTrailingSlash(h) + "/" + std::string(name));
  }
  for (const auto& [source, folder] : rule.agentWorkspaces) {
    if (!folder.empty()) out.push_back(OutsideProjectRule::normalize(folder, h));
  }
  if (rule.projectsRoot && !rule.projectsRoot->empty()) {
    out.push_back(OutsideProjectRule::normalize(*rule.projectsRoot, h));
  }
  return out;
}

}  // namespace

// Works on text alone: with home "/home/u", " ~/work/ " becomes "/home/u/work", while "~bob" stays
// as it is. A lone "/" survives.
std::string OutsideProjectRule::normalize(std::string_view path, std::string_view home) {
  std::string out = protocol::unicode::trimmed(path);
  if (!home.empty() && (out == "~" || out.starts_with("~/"))) out = std::string(home) + out.substr(1);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool OutsideProjectRule::isOutsideByText(std::string_view path) const {
  const std::string h = normalize(homeDirectory, "");
  const std::string p = normalize(path, h);
  if (p.empty()) return true;
  for (const auto& folder : outsideFolders(*this, h)) {
    // Only the folder itself matches, so "/tmp" is outside but "/tmp/app" is not.
    if (p == folder) return true;
  }
  return false;
}

OutsideProjectRule::Canonicalizer OutsideProjectRule::defaultCanonicalizer() {
  return [](const std::string& path) { return PlatformPath::canonicalPath(path); };
}

bool OutsideProjectRule::isOutside(std::string_view path) const { return isOutside(path, defaultCanonicalizer()); }

bool OutsideProjectRule::isOutside(std::string_view path, const Canonicalizer& canonical) const {
  if (isOutsideByText(path)) return true;
  if (!canonical) return false;
  const std::string h = normalize(homeDirectory, "");
  const std::string p = normalize(path, h);
  // A relative path is not resolved and counts as a project.
  if (p.empty() || p.front() != '/') return false;
  const auto c = canonical(p);
  if (!c) return false;
  for (const auto& folder : outsideFolders(*this, h)) {
    if (folder.empty() || folder.front() != '/') continue;
    if (*c == folder) return true;
    // Both sides are resolved, so a link to the home folder matches even when the home path itself
    // runs through a link.
    if (auto cf = canonical(folder); cf && *c == *cf) return true;
  }
  return false;
}

}  // namespace mobrel::kit
