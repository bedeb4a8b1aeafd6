/*
 * Turns the path of a worktree folder into the matching path in the repository it belongs to.
 * resolve tries the cheap sources first: a rule on the path text, then known answers, then recent
 * misses, and only then a walk up the folders looking for a .git entry. When the folder is gone, a
 * single known folder of the same last name is used instead. known_ holds the answers and order_
 * their age; both are filled from a JSON archive on construction and written back after each new
 * answer. One mutex covers the maps, the disk probes and the archive writes made by resolve.
 */
#include "MobrelConnectorKit/store/worktree_resolver.hpp"

#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/unicode_text.hpp"
#include "platform/atomic_file.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"

#include <boost/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace mobrel::kit {
namespace fs = std::filesystem;

namespace {

auto logger() { return platform::log("worktrees"); }

std::string lastComponent(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (trimmed == "/") return trimmed;
  auto slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// Components as a file location splits them: an absolute path starts with "/".
std::vector<std::string> locationComponents(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.emplace_back("/");
    i = 1;
  }
  while (i < path.size()) {
    auto next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    if (next > i) out.emplace_back(path.substr(i, next - i));
    i = next + 1;
  }
  return out;
}

// Trailing slashes are not trimmed here: "/a/b/" would give "/a/b", so rootFromGitFile strips them
// beforehand.
std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

WorktreeResolver::GitEntry realGitEntry(const std::string& folder) {
  const std::string git = folder == "/" ? "/.git" : folder + "/.git";
  struct stat info {};
  if (::lstat(git.c_str(), &info) != 0) return WorktreeResolver::GitEntry::none;
  if (S_ISREG(info.st_mode)) return WorktreeResolver::GitEntry::file;
  if (S_ISDIR(info.st_mode)) return WorktreeResolver::GitEntry::directory;
  if (S_ISLNK(info.st_mode)) {
    struct stat target {};
    // A link to a folder stands for a repository's own .git; any other link becomes other, and
    // realReadGitFile then refuses to open it.
    if (::stat(git.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) return WorktreeResolver::GitEntry::directory;
  }
  return WorktreeResolver::GitEntry::other;
}

std::optional<std::string> realReadGitFile(const std::string& file) {
  // O_NOFOLLOW: a link planted as ".git" is not read through; O_NONBLOCK: a FIFO cannot
  // stall the resolver (and the store behind its lock).
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string> out;
  // The checks run on the open descriptor, so they describe the very file that is read even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      info.st_size <= static_cast<off_t>(WorktreeResolver::maxGitFileBytes)) {
    // One spare byte shows a file that grew past the limit after fstat: used then exceeds
    // maxGitFileBytes and nothing is returned.
    std::string text(WorktreeResolver::maxGitFileBytes + 1, '\0');
    std::size_t used = 0;
    while (used < text.size()) {
      const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        used = text.size() + 1;
        break;
      }
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
    }
    if (used <= WorktreeResolver::maxGitFileBytes) {
      text.resize(used);
      out = std::move(text);
    }
  }
  ::close(fd);
  return out;
}

bool realExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

WorktreeResolver::FileSystem WorktreeResolver::FileSystem::real() {
  return FileSystem{.gitEntry = realGitEntry, .readGitFile = realReadGitFile, .exists = realExists};
}

WorktreeResolver::WorktreeResolver(std::optional<fs::path> archiveURL, Clock now, FileSystem fileSystem)
    : archiveURL_(std::move(archiveURL)), now_(std::move(now)), fileSystem_(std::move(fileSystem)) {
  load();
}

fs::path WorktreeResolver::defaultArchiveURL() { return platform::stateDirectoryPath() / "worktrees.json"; }

std::string WorktreeResolver::normalize(std::string_view path) {
  std::string out = protocol::unicode::trimmed(path);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::optional<std::string> WorktreeResolver::layoutPath(std::string_view p) {
  // The last marker wins, so for a worktree nested in another the answer is the enclosing
  // worktree. "/r/app/.claude/worktrees/t1/src" leaves the rest "t1/src", drops "t1" and gives
  // "/r/app/src".
  const auto at = p.rfind(layoutMarker);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view root = p.substr(0, at);
  const std::string_view rest = p.substr(at + layoutMarker.size());
  if (rest.empty()) return std::nullopt;
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::string(root);
  const std::string sub = normalize(rest.substr(slash + 1));
  if (sub.empty() || sub == "/") return std::string(root);
  return std::string(root) + "/" + sub;
}

std::optional<WorktreeResolver::WorktreesComponent> WorktreeResolver::hasWorktreesComponent(std::string_view path) {
  const auto parts = locationComponents(path);
  if (parts.size() < 2) return std::nullopt;
  // Starts at the second-last component, so a path that merely ends in "worktrees" does not match
  // and after is at least 1. "/w/worktrees/x/app" splits into five parts with the match at index
  // 2, so after is 2.
  for (std::size_t i = parts.size() - 1; i-- > 0;) {
    if (parts[i] == "worktrees") return WorktreesComponent{i, parts.size() - 1 - i};
  }
  return std::nullopt;
}

std::optional<std::string> WorktreeResolver::rootFromGitFile(std::string_view text, const std::string& folder) {
  std::size_t i = 0;
  std::optional<std::string_view> line;
  while (i <= text.size()) {
    auto end = text.find_first_of("\r\n", i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view current = text.substr(i, end - i);
    if (!current.empty() && current.starts_with("gitdir:")) {
      line = current;
      break;
    }
    i = end + 1;
  }
  if (!line) return std::nullopt;
  std::string_view value = line->substr(7);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  fs::path location = value.front() == '/' ? fs::path(value) : fs::path(folder) / fs::path(value);
  // Works on the text alone, so the repository need not exist and links are not followed.
  location = location.lexically_normal();
  std::string text2 = location.string();
  while (text2.size() > 1 && text2.back() == '/') text2.pop_back();
  // A value of /r/app/.git/worktrees/x passes and gives /r/app, while /r/app/.git/modules/x, as a
  // submodule has, stops at this check.
  const std::string worktrees = parentOf(text2);
  if (lastComponent(worktrees) != "worktrees") return std::nullopt;
  const std::string gitFolder = parentOf(worktrees);
  if (lastComponent(gitFolder) != ".git") return std::nullopt;
  const std::string root = normalize(parentOf(gitFolder));
  if (root.empty() || root == "/") return std::nullopt;
  return root;
}

// The nearest .git decides: one that is a folder or cannot be used ends the search instead of
// passing it to the parent.
std::optional<std::string> WorktreeResolver::probe(const std::string& path, const FileSystem& fileSystem) {
  const auto marker = hasWorktreesComponent(path);
  if (!marker) return std::nullopt;
  std::string folder = path;
  std::vector<std::string> skipped;  // innermost first
  // marker->after limits the walk to folders below "worktrees". For "/w/worktrees/x/app/src" that
  // is src, app and x.
  for (std::size_t look = 0; look < marker->after; ++look) {
    switch (fileSystem.gitEntry(folder)) {
      case GitEntry::directory:
        return std::nullopt;
      case GitEntry::file:
      case GitEntry::other: {
        const std::string file = folder == "/" ? "/.git" : folder + "/.git";
        auto text = fileSystem.readGitFile(file);
        if (!text) return std::nullopt;
        auto root = rootFromGitFile(*text, folder);
        if (!root) return std::nullopt;
        if (skipped.empty()) return root;
        std::string out = *root;
        while (out.size() > 1 && out.back() == '/') out.pop_back();
        // For a path ending in src/ui, skipped holds ui and then src, so it is read backwards to
        // rebuild the order.
        for (auto it = skipped.rbegin(); it != skipped.rend(); ++it) {
          out += '/';
          out += *it;
        }
        return out;
      }
      case GitEntry::none:
        skipped.push_back(lastComponent(folder));
        folder = parentOf(folder);
        break;
    }
  }
  return std::nullopt;
}

void WorktreeResolver::rememberCandidate(const std::string& folder) {
  const std::string name = lastComponent(folder);
  if (name.empty() || name == "/") return;
  candidates_[name].insert(folder);
}

std::optional<std::string> WorktreeResolver::uniqueCandidate(const std::string& folder) const {
  auto it = candidates_.find(lastComponent(folder));
  if (it == candidates_.end() || it->second.size() != 1) return std::nullopt;
  const std::string& only = *it->second.begin();
  if (only == folder) return std::nullopt;
  return only;
}

std::optional<std::string> WorktreeResolver::resolve(std::string_view raw) {
  const std::string p = normalize(raw);
  if (p.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (auto r = layoutPath(p)) {
    rememberCandidate(*r);
    return r;
  }
  if (!hasWorktreesComponent(p)) {
    rememberCandidate(p);
    return std::nullopt;
  }
  // Answered without looking at the disk, so a known worktree still resolves after its folder is
  // deleted.
  if (auto k = known_.find(p); k != known_.end()) return k->second;
  const auto now = now_();
  if (auto m = misses_.find(p); m != misses_.end() && now < m->second.retryAt) {
    if (m->second.exists) return std::nullopt;
    // Worked out again at each call, so a candidate learned after the miss can still answer.
    return uniqueCandidate(p);
  }
  if (auto r = probe(p, fileSystem_)) {
    misses_.erase(p);
    known_[p] = *r;
    // Reached only when p is not in known_, so order_ holds each path once.
    order_.push_back(p);
    rememberCandidate(*r);
    // Age is by first insertion; later hits do not refresh it. load does not cut its list, so a
    // long archive may need several removals here.
    while (order_.size() > maxKnown) {
      known_.erase(order_.front());
      order_.pop_front();
    }
    save();
    return r;
  }
  // An existing folder without a usable .git is not a deleted worktree, so the guess by name is
  // kept for absent ones.
  const bool exists = fileSystem_.exists(p);
  misses_[p] = Miss{now + missRetry, exists};
  if (exists) return std::nullopt;
  return uniqueCandidate(p);
}

std::size_t WorktreeResolver::knownCount() const {
  std::lock_guard lock(mutex_);
  return known_.size();
}

void WorktreeResolver::load() {
  if (!archiveURL_) return;
  std::optional<std::string> bytes;
  try {
    bytes = platform::readFileIfExists(*archiveURL_);
  } catch (const std::exception&) {
    // A failed read leaves the archive where it is; only content that cannot be parsed is set
    // aside.
    return;
  }
  if (!bytes) return;
  try {
    const auto root = protocol::ProtocolJSON::parse(*bytes);
    const protocol::JSONReader reader(root);
    (void)reader.integer("version");
    // Entries are gathered first, so a bad item throws before any map is touched.
    std::vector<std::pair<std::string, std::string>> entries;
    reader.member("worktrees").forEach([&](const protocol::JSONReader& item) {
      entries.emplace_back(item.string("path"), item.string("root"));
    });
    for (auto& [path, rootPath] : entries) {
      // The first root of a repeated path wins, and order_ does not gain a second entry for it.
      if (known_.count(path)) continue;
      known_[path] = rootPath;
      order_.push_back(path);
      // Rebuilds candidates from the saved roots; plain folders seen in an earlier run are not in
      // the archive.
      rememberCandidate(rootPath);
    }
  } catch (const std::exception& error) {
    logger()->error("worktrees.json 读不出来，忽略：{}", error.what());
    known_.clear();
    order_.clear();
    candidates_.clear();
    // The constructor calls this method, so a failure to move the file must not escape as an
    // exception.
    try {
      platform::setAsideCorruptFile(*archiveURL_);
    } catch (const std::exception&) {
    }
  }
}

void WorktreeResolver::save() {
  if (!archiveURL_) return;
  try {
    boost::json::array list;
    // Written oldest first, so load restores the same order of removal.
    for (const auto& path : order_) {
      auto it = known_.find(path);
      if (it == known_.end()) continue;
      list.push_back(boost::json::object{{"path", it->first}, {"root", it->second}});
    }
    boost::json::object file{{"version", 1}, {"worktrees", std::move(list)}};
    platform::ensurePrivateDirectory(archiveURL_->parent_path());
    platform::writeFileAtomically(*archiveURL_, mobrel::protocol::ProtocolJSON::encode(boost::json::value(std::move(file))), 0600);
  } catch (const std::exception& error) {
    // The answer stays in memory, and the next new one writes the whole list again.
    logger()->error("worktrees.json 写不进去：{}", error.what());
  }
}

}  // namespace mobrel::kit
