// The folders of a preview's search path that the agent (or someone other than the user) may
// write. The dev server's own programs look names up over that path long after the phone's
// question was answered (a `#!/usr/bin/env node`, a shim running `python3`), so a program found
// by name later may come from any such folder: the question names each of them.
//
// Which folders the agent may write depends on what it runs in. Only where its connector knows
// that the agent's writes are limited to the task's folders and the temporary ones (a sandbox
// that says so) are those, and the folders others may write, all that is listed; everywhere
// else (Claude Code runs as the user without a sandbox by default; a connector that cannot
// tell) every folder the user may write counts too.
//
// A folder is listed, once, in the search path's order, with the first reason that applies:
//   insideTask       inside the task's project folder or worktree, by its canonical path (links
//                    resolved) or as written (a link there can be re-pointed by the agent);
//   temporary        inside a temporary folder (/tmp, /var/tmp, $TMPDIR read from the
//                    environment at the call, /dev/shm), canonical or as written;
//   writableByOthers the folder, or the nearest existing ancestor of one that does not exist yet,
//                    is writable by its group or by others (sticky or not: a new name can be
//                    planted), or a folder it lies in is, and is not sticky (the folder itself can
//                    then be renamed away and replaced);
//   ownedByOther     the folder, or a folder it lies in, is owned by a user other than `user` and
//                    root (the owner can put anything there, or rename it away);
//   creatable        the folder does not exist yet and `user` may create it: its nearest existing
//                    ancestor is writable and searchable by `user`;
//   writableByUser   (the wide rule only) `user` may write the folder, owns it (and so may make
//                    it writable), or may rename it or a folder it lies in away and replace it.
// Both the folders the path names as written and the ones its links lead to are looked at.
// Entries that are empty or not absolute are left out: the program lookup refuses them before
// this list is wanted.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::core {

struct WritableSearchFolder {
  enum class Reason { insideTask, temporary, writableByOthers, ownedByOther, creatable, writableByUser };
  std::string folder;  // the entry as the search path has it
  Reason reason;
  bool operator==(const WritableSearchFolder&) const = default;
};

// What the requesting agent's writes are known to be limited to.
enum class AgentWrites {
  confinedToTask,  // the task's folders and the temporary ones: its connector says so
  asItsUser,       // anything its user may write (no sandbox, or none its connector can tell)
};

struct SearchFolderCheck {
  // The task's folders; an empty path stands for none.
  std::filesystem::path project;
  std::filesystem::path worktree;
  // The agent's user (geteuid() in production), whose writes are checked with its groups from
  // the user database.
  uid_t user = 0;
  AgentWrites writes = AgentWrites::asItsUser;
  // The temporary folders: by default temporaryFolders() at the call.
  std::optional<std::vector<std::filesystem::path>> temporary;
};

// /tmp, /var/tmp, /dev/shm and $TMPDIR when it is absolute.
std::vector<std::filesystem::path> temporaryFolders();

// `searchPath`: the folders in lookup order (the sent path's, then the agent's own).
std::vector<WritableSearchFolder> writableSearchFolders(const std::vector<std::string>& searchPath,
                                                        const SearchFolderCheck& check);

// Under the wide rule root may write every folder: one line says so instead of a line each.
bool everySearchFolderIsWritable(const SearchFolderCheck& check);

// The question's line that says which rule named the folders.
std::string writableRuleLine(const SearchFolderCheck& check);

// A short phrase for the reason, for the question's line about the folder.
std::string_view writableReasonText(WritableSearchFolder::Reason reason);

}  // namespace mobrel::core
