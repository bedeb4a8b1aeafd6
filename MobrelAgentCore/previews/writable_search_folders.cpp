#include "MobrelAgentCore/previews/writable_search_folders.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>

namespace mobrel::core {
namespace {

namespace fs = std::filesystem;
using Reason = WritableSearchFolder::Reason;

// `path` is `root` or lies in it, component by component (so /proj2 is not inside /proj).
bool inside(const fs::path& path, const fs::path& root) {
  if (root.empty()) return false;
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // the empty last element of a root with a trailing slash
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

fs::path normal(const fs::path& path) {
  auto out = path.lexically_normal();
  if (out.has_filename() || out == out.root_path()) return out;
  return out.parent_path();  // "/a/b/" -> "/a/b"
}

// The path as written and the one its links lead to (the longest existing part resolved).
std::vector<fs::path> formsOf(const fs::path& path) {
  std::vector<fs::path> forms{normal(path)};
  std::error_code ec;
  const auto resolved = fs::weakly_canonical(path, ec);
  if (!ec && normal(resolved) != forms.front()) forms.push_back(normal(resolved));
  return forms;
}

class UserAccess {
 public:
  explicit UserAccess(uid_t user) : user_(user) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<std::size_t>(count));
      if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) count = 0;
    }
    groups.resize(static_cast<std::size_t>(std::max(count, 0)));
    groups_.insert(groups.begin(), groups.end());
    groups_.insert(found->pw_gid);
  }

  uid_t user() const noexcept { return user_; }

  // May the user write this folder, or make it writable (its owner may change its mode)?
  bool mayWrite(const struct stat& st) const { return user_ == 0 || st.st_uid == user_ || mayCreateIn(st); }

  // May the user take `child` out of `parent` (and put another folder in its place)?
  bool mayRenameFrom(const struct stat& parent, const struct stat& child) const {
    if (!mayCreateIn(parent) && !(parent.st_uid == user_)) return false;
    if ((parent.st_mode & S_ISVTX) == 0) return true;
    return user_ == 0 || parent.st_uid == user_ || child.st_uid == user_;
  }

  // May the user make a new entry in this folder (write and search)?
  bool mayCreateIn(const struct stat& st) const {
    if (user_ == 0) return true;
    if (st.st_uid == user_) return (st.st_mode & (S_IWUSR | S_IXUSR)) == (S_IWUSR | S_IXUSR);
    if (groups_.contains(st.st_gid)) return (st.st_mode & (S_IWGRP | S_IXGRP)) == (S_IWGRP | S_IXGRP);
    return (st.st_mode & (S_IWOTH | S_IXOTH)) == (S_IWOTH | S_IXOTH);
  }

 private:
  uid_t user_;
  std::set<gid_t> groups_;
};

// What the folders from the root down to `folder` (or to its nearest existing ancestor) let
// others or the user do to it. `userCounts`: the wide rule, under which what the user may
// write counts too.
void judgeChain(const fs::path& folder, const UserAccess& access, bool userCounts, std::set<Reason>& reasons) {
  std::optional<struct stat> last;
  bool missing = false;
  fs::path prefix;
  std::vector<fs::path> prefixes;
  for (const auto& part : folder) {
    if (part.empty()) continue;
    prefix /= part;
    prefixes.push_back(prefix);
  }
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    struct stat st{};
    if (::stat(prefixes[i].c_str(), &st) != 0) {
      missing = true;
      break;
    }
    if (!S_ISDIR(st.st_mode)) {
      last.reset();  // a file in the way: the folder can be made only by replacing it
      break;
    }
    const bool end = i + 1 == prefixes.size();
    if (st.st_uid != access.user() && st.st_uid != 0) reasons.insert(Reason::ownedByOther);
    if (userCounts && ((end && access.mayWrite(st)) || (last && access.mayRenameFrom(*last, st)))) {
      reasons.insert(Reason::writableByUser);
    }
    // Writable by others: the folder itself takes new names even when sticky; a folder it lies
    // in that is not sticky lets the next step of the path be renamed away.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (end || (st.st_mode & S_ISVTX) == 0)) {
      reasons.insert(Reason::writableByOthers);
    }
    last = st;
  }
  if (!missing || !last) return;
  // The nearest existing ancestor decides who may create the rest.
  if ((last->st_mode & (S_IWGRP | S_IWOTH)) != 0) reasons.insert(Reason::writableByOthers);
  if (access.mayCreateIn(*last)) reasons.insert(Reason::creatable);
}

}  // namespace

std::vector<fs::path> temporaryFolders() {
  std::vector<fs::path> roots{"/tmp", "/var/tmp", "/dev/shm"};
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && tmpdir[0] == '/') roots.emplace_back(tmpdir);
  return roots;
}

bool everySearchFolderIsWritable(const SearchFolderCheck& check) {
  return check.writes == AgentWrites::asItsUser && check.user == 0;
}

std::string writableRuleLine(const SearchFolderCheck& check) {
  if (check.writes == AgentWrites::confinedToTask) {
    return "可写目录的判断：agent 在沙箱里，只能写项目、工作树和临时目录；另算其他用户能写的目录";
  }
  if (check.user == 0) return "可写目录的判断：agent 以 root 运行，没有能确认的沙箱，什么目录都能写";
  return "可写目录的判断：agent 以你的用户身份运行，没有能确认的沙箱，你的用户能写的目录都算";
}

std::vector<WritableSearchFolder> writableSearchFolders(const std::vector<std::string>& searchPath,
                                                        const SearchFolderCheck& check) {
  std::vector<fs::path> taskRoots;
  for (const auto& root : {check.project, check.worktree}) {
    if (root.empty()) continue;
    for (auto& form : formsOf(root)) taskRoots.push_back(std::move(form));
  }
  std::vector<fs::path> tempRoots;
  for (const auto& root : check.temporary ? *check.temporary : temporaryFolders()) {
    for (auto& form : formsOf(root)) tempRoots.push_back(std::move(form));
  }
  const UserAccess access(check.user);
  const bool userCounts = check.writes == AgentWrites::asItsUser;

  std::vector<WritableSearchFolder> out;
  std::set<fs::path> seen;
  for (const auto& entry : searchPath) {
    if (entry.empty() || entry.front() != '/') continue;
    if (!seen.insert(normal(entry)).second) continue;
    const auto forms = formsOf(entry);
    const auto within = [&](const std::vector<fs::path>& roots) {
      return std::any_of(forms.begin(), forms.end(), [&](const fs::path& form) {
        return std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) { return inside(form, root); });
      });
    };
    std::set<Reason> reasons;
    if (within(taskRoots)) reasons.insert(Reason::insideTask);
    else if (within(tempRoots)) reasons.insert(Reason::temporary);
    else {
      for (const auto& form : forms) judgeChain(form, access, userCounts, reasons);
    }
    if (!reasons.empty()) out.push_back({entry, *reasons.begin()});
  }
  return out;
}

std::string_view writableReasonText(WritableSearchFolder::Reason reason) {
  switch (reason) {
    case Reason::insideTask: return "在任务的项目或工作树里";
    case Reason::temporary: return "是临时目录";
    case Reason::writableByOthers: return "组或其他用户可写";
    case Reason::ownedByOther: return "属于另一个用户";
    case Reason::creatable: return "还不存在，可以被创建";
    case Reason::writableByUser: return "你的用户可写";
  }
  return "";
}

}  // namespace mobrel::core
