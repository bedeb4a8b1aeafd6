// Files that an agent mentions in its replies, turned into references the phone can fetch.
//
// Two stages. `candidates` finds path-like texts in a message (Markdown link targets, code
// spans, bare runs) without touching the disk. `fileRefs` later resolves them against the
// task's working directory and keeps only what is safe to serve: an existing regular file
// with a previewable extension whose real path (links and ".." resolved) lies strictly
// inside a directory that is specific to the task (not "/", the home folder, a system root
// or an ancestor of one), with no hidden component below it.
//
// Everything is synchronous, reads the file system only where it says so, never throws,
// and may be called from any thread. File URLs are given as their absolute paths.
#pragma once

#include "MobrelProtocol/message.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::kit::TranscriptFileRefs {

inline constexpr std::size_t maxCandidates = 32;
inline constexpr std::size_t maxCandidateLength = 1024;  // characters
inline constexpr std::size_t maxFileRefs = 4;

// png, jpg, jpeg, gif, webp, heic, mp4, mov, m4v, pdf (compared lower-cased).
const std::vector<std::string>& previewableExtensions();
// Directories too broad to be a task's working directory: the macOS system roots and the
// Linux system folders.
const std::vector<std::string>& fixedRoots();

// Path-like texts of `text`, in the order they appear, without repeats, at most 32.
std::vector<std::string> candidates(std::string_view text);

// Up to 4 references for the candidates that resolve inside `workingDirectory`; empty when
// the directory is refused by resolveDirectory. Two spellings of one file give one reference.
std::vector<protocol::MessageFileRef> fileRefs(const std::vector<std::string>& candidates,
                                               std::string_view workingDirectory);

// resolveDirectory of `workingDirectory`, then resolve.
std::optional<std::string> resolveCandidate(std::string_view candidate, std::string_view workingDirectory);

// The real path of an absolute, specific, existing directory, or nullopt.
std::optional<std::string> resolveDirectory(std::string_view path);

// The real path of the file that `candidate` names ("~/" is the home folder, a relative
// path is taken from `directory`), when it passes every rule above; `directory` must come
// from resolveDirectory.
std::optional<std::string> resolve(std::string_view candidate, std::string_view directory);

// Pure: false for a relative path, "/", `home`, a fixed root, or an ancestor of any of them.
bool isSpecificDirectory(std::string_view path, std::string_view home);

// The size of a regular file (a link at the last component is not followed), or nullopt.
std::optional<std::int64_t> regularFileSize(std::string_view path);

// The home folder with every link resolved (the home path itself when that fails).
std::string realHomeDirectory();

}  // namespace mobrel::kit::TranscriptFileRefs
