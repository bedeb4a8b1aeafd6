// A private temporary home for one test: HOME, XDG_CONFIG_HOME and XDG_DATA_HOME point into a
// fresh folder that is removed afterwards, and the previous values come back.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace mobrel::platform::testing {

// GoogleTest builds a new object for each test, so saved_ and root_ start empty. The environment
// belongs to the whole process, so code under test sees the temporary home only between SetUp and
// TearDown.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "mobrel-platform-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so the pattern is a mutable string. On failure
    // the assertion leaves SetUp before any variable has been touched.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      const char* value = std::getenv(name);
      // Copied before setenv runs, because that call may invalidate getenv's pointer. An empty
      // optional records a variable that was unset, which is not the same as one set to an empty
      // text.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    std::filesystem::create_directories(root_ / "home");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  const std::filesystem::path& root() const { return root_; }

  // Reads a link's own mode, not its target's. The mask drops the file type bits: 0100600 becomes
  // 0600.
  static mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }
  // A missing file reads as empty text, just like an empty file.
  static std::string contentsOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Replaces the whole content and makes missing parent folders first.
  static void writeRaw(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // Files in `folder` other than those named.
  static std::vector<std::string> strayFiles(const std::filesystem::path& folder, std::vector<std::string> expected) {
    std::vector<std::string> stray;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const auto name = entry.path().filename().string();
      // Subfolders count as strays too, but their contents are not searched.
      if (std::find(expected.begin(), expected.end(), name) == expected.end()) stray.push_back(name);
    }
    return stray;
  }

 private:
  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Sets the umask for one scope.
class ScopedUmask {
 public:
  // umask returns the mask it replaces, which the destructor puts back.
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

}  // namespace mobrel::platform::testing
