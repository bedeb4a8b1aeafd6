// A throw-away home for one test: HOME, XDG_DATA_HOME and XDG_CONFIG_HOME point into a fresh
// temporary folder (its real path) for the fixture's lifetime and are restored afterwards.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace mobrel::kit::testsupport {

class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mobrel-kit-XXXXXX").string();
    // mkdtemp writes the generated name over the X's in place, so `pattern` must be writable, and
    // `made` points into it.
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    char real[PATH_MAX];
    // Resolved so that paths built from root() match those that code under test gets back with
    // links followed; if realpath fails, the unresolved path serves.
    root_ = ::realpath(made, real) ? std::filesystem::path(real) : std::filesystem::path(made);
    home_ = root_ / "home";
    std::filesystem::create_directories(home_);
    set("HOME", home_.string());
    set("XDG_DATA_HOME", (home_ / ".local" / "share").string());
    set("XDG_CONFIG_HOME", (home_ / ".config").string());
  }
  ~TempHome() {
    for (auto& [name, value] : saved_) {
      // nullopt marks a variable that was unset before, which differs from one set to "".
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    // Gives back owner access that a test took from the root folder itself, without which its
    // entries could not be deleted. Errors go to `ec` because a destructor must not throw.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& home() const { return home_; }

  // Only the first call for a name saves the old value: with A=1 outside, set("A", "2") and then
  // set("A", "3") still restores 1.
  void set(const std::string& name, const std::string& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  // Writes a file (parents created) with `mode`.
  static std::filesystem::path writeFile(const std::filesystem::path& path, const std::string& content = "x",
                                         mode_t mode = 0644) {
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the content is written before
    // chmod applies the exact mode, which the umask would otherwise trim.
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }
  static std::filesystem::path writeExecutable(const std::filesystem::path& path) {
    return writeFile(path, "#!/bin/sh\nexit 0\n", 0755);
  }

 private:
  std::filesystem::path root_;
  std::filesystem::path home_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace mobrel::kit::testsupport
