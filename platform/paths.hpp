// Where this user's files live. Every function reads the environment (HOME, XDG_CONFIG_HOME,
// XDG_DATA_HOME) when called, so tests point them at a temporary folder. Relative XDG values
// are ignored, as the XDG rules say. Synchronous; safe from any thread as long as nobody
// changes the environment at the same time.
#pragma once

#include <filesystem>

namespace mobrel::platform {

// $HOME, else the password database's home folder. Throws std::runtime_error when neither
// names a folder.
std::filesystem::path homeDirectory();

// $XDG_CONFIG_HOME/mobrel (default ~/.config/mobrel): the keychain and the user defaults.
std::filesystem::path configDirectoryPath();
// $XDG_DATA_HOME/Mobrel (default ~/.local/share/Mobrel): the agent's state files.
std::filesystem::path stateDirectoryPath();
// $XDG_DATA_HOME (default ~/.local/share): where the home volume's freedesktop.org trash lives.
std::filesystem::path dataHomePath();

// The same folders, created with mode 0700 when missing (FileError when that fails).
std::filesystem::path configDirectory();
std::filesystem::path stateDirectory();

}  // namespace mobrel::platform
