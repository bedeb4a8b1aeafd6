// The freedesktop.org trash of the home volume ("<data home>/Trash", with files/ and info/):
// the one way this program throws away something of the user's or the agent's, so that the
// user can get it back. An item moves by one rename that never replaces anything, after its
// ".trashinfo" (the original path, percent-encoded, and the local time) is written beside it.
//
// Synchronous (run it off the strands); safe from any thread.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace mobrel::platform {

class TrashError : public std::runtime_error {
 public:
  enum class Kind {
    otherFileSystem,  // the item is not on the trash's file system: a rename cannot take it
    collisions,       // a thousand names taken
    system,           // errno() says why
  };
  TrashError(Kind kind, int error, const std::string& what) : std::runtime_error(what), kind_(kind), error_(error) {}
  Kind kind() const noexcept { return kind_; }
  int error() const noexcept { return error_; }

 private:
  Kind kind_;
  int error_;
};

// Moves the item at `path` (absolute, without "." or ".." names, not "/"; a link is moved, not
// followed) into the trash under `dataHome`, as `name` (its own name when empty) or
// "<name>.N"; gives the name it got. Throws TrashError.
std::string moveToTrash(const std::filesystem::path& dataHome, const std::string& path, const std::string& name = {});

// Throws the TrashError that moveToTrash would throw before it moves anything: the item is not
// there, it is on another file system than the trash, or a folder the rename changes (the
// item's, the trash's, and a moved folder itself, whose ".." changes) cannot be written. For
// several items that go together, so that none moves unless all can.
void checkMovableToTrash(const std::filesystem::path& dataHome, const std::string& path);

// Puts the item that moveToTrash took in as `name` back at `path` (never over anything) and
// drops its ".trashinfo": 0 when it is back, else the errno.
int restoreFromTrash(const std::filesystem::path& dataHome, const std::string& name, const std::string& path);

// Renames without ever replacing: 0 when moved, EEXIST when the target exists, else the errno.
// Where the file system has no exclusive rename, a rename after a look at the target.
int renameWithoutReplacing(const std::string& from, const std::string& to);

}  // namespace mobrel::platform
