// The folders of a preview's search path that the agent (or someone other than the user) may
// write. The dev server's own programs look names up over that path long after the phone's
// question was answered (a `#!/usr/bin/env node`, a shim running `python3`), so a program found
// by name later may come from any such folder: the question names each of them.
//
// A folder is listed, once, in the search path's order, with the first reason that applies:
//   insideTask       inside the task's project folder or worktree, by its canonical path (links
//                    resolved) or as written (a link there can be re-pointed by the agent);
//   temporary        inside /tmp, /var/tmp, $TMPDIR (read from the environment at the call) or
//                    /dev/shm, canonical or as written;
//   writableByOthers the folder, or the nearest existing ancestor of one that does not exist yet,
//                    is writable by its group or by others (sticky or not: a new name can be
//                    planted), or a folder it lies in is, and is not sticky (the folder itself can
//                    then be renamed away and replaced);
//   ownedByOther     the folder, or a folder it lies in, is owned by a user other than `user` and
//                    root (the owner can put anything there, or rename it away);
//   creatable        the folder does not exist yet and `user` may create it: its nearest existing
//                    ancestor is writable and searchable by `user`.
// Both the folders the path names as written and the ones its links lead to are looked at.
// Entries that are empty or not absolute are left out: the program lookup refuses them before
// this list is wanted.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::core {

struct WritableSearchFolder {
  enum class Reason { insideTask, temporary, writableByOthers, ownedByOther, creatable };
  std::string folder;  // the entry as the search path has it
  Reason reason;
  bool operator==(const WritableSearchFolder&) const = default;
};

// `searchPath`: the folders in lookup order (the sent path's, then the agent's own). `project`
// and `worktree`: the task's folders; an empty path stands for none. `user`: the agent's user
// (geteuid() in production), whose writes are checked with its groups from the user database.
std::vector<WritableSearchFolder> writableSearchFolders(const std::vector<std::string>& searchPath,
                                                        const std::filesystem::path& project,
                                                        const std::filesystem::path& worktree, uid_t user);

// A short phrase for the reason, for the question's line about the folder.
std::string_view writableReasonText(WritableSearchFolder::Reason reason);

}  // namespace mobrel::core
