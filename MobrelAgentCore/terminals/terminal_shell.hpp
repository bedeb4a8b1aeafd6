// What a phone terminal runs and with which environment: the user's login shell (or, for a
// Windows host, PowerShell or the command interpreter), its argument vector, and the agent's
// environment with the terminal variables set and the agent's private variables removed.
// Pure functions apart from the user database and the file system; any thread.
#pragma once

#include "MobrelAgentCore/terminals/pseudo_terminal.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace mobrel::core::TerminalShell {

enum class Flavor { posix, windows };

using Environment = std::map<std::string, std::string>;
using ExecutableTest = std::function<bool(const std::string& path)>;

// The shell recorded for the real user in the user database, or nothing.
std::optional<std::string> passwdShell();

// The first of: the user-database shell, SHELL, /bin/zsh, /bin/sh that is absolute, not
// nologin or false, and passes `isExecutable`; /bin/sh untested when none does.
std::string loginShell(const std::optional<std::string>& databaseShell, const Environment& environment,
                       const ExecutableTest& isExecutable);
// The default form: the user database, this process's environment, the executable-file test.
std::string loginShell();

std::string displayName(const std::string& path, Flavor flavor);

PseudoTerminalLaunch launch(const std::string& shellPath, const std::string& directory, std::uint16_t cols,
                            std::uint16_t rows, Environment environment, Flavor flavor);

// The terminal's environment: no MOBREL_* variable (the agent's secrets), TERM, COLORTERM and,
// for posix, SHELL and a UTF-8 locale.
Environment environment(const Environment& base, const std::string& shellPath, Flavor flavor);

// The Windows flavour's program: pwsh on PATH, PowerShell 7, Windows PowerShell, ComSpec;
// else the system root's System32\cmd.exe untested.
std::string windowsShell(const Environment& environment, const ExecutableTest& isExecutable);

// This process's environment as a map.
Environment processEnvironment();
bool isExecutableFile(const std::string& path);

}  // namespace mobrel::core::TerminalShell
