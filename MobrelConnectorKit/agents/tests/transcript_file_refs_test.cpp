#include "MobrelConnectorKit/tests/kit_test_home.hpp"
#include "MobrelConnectorKit/agents/transcript_file_refs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using testsupport::TempHome;
using Strings = std::vector<std::string>;

TEST(TranscriptCandidatesTest, FindsLinksCodeSpansAndBareRunsInTextOrder) {
  struct Case {
    std::string text;
    Strings expected;
  };
  const std::vector<Case> cases{
      {"Here ![shot](./out/shot.png), then `dist/app.mov` and /tmp/a.pdf.", {"./out/shot.png", "dist/app.mov", "/tmp/a.pdf"}},
      {"", {}},
      {"no paths here, just words.", {}},
      // Web addresses and schemes are not files.
      {"[site](https://x.org/a.png) `scheme:thing.png` and file:///tmp/b.png", {}},
      // A span with a space is one candidate and leaves its words to the bare pass.
      {"`my shot.png`", {"my shot.png", "shot.png"}},
      // Angle-bracket link targets may hold spaces; titles are skipped.
      {"[a](<my dir/a b.png>) [b](c.jpg \"title\") [c](d.gif 'other')", {"my dir/a b.png", "c.jpg", "d.gif"}},
      // Trailing sentence punctuation is stripped from bare runs, repeatedly.
      {"Saved to out/x.PNG?! Done", {"out/x.PNG"}},
      // CJK text and full-width punctuation end a bare run.
      {"截图保存在/tmp/shot.png。请查看ｘ.pdf", {"/tmp/shot.png"}},
      {"结果：`报告.pdf`", {"报告.pdf"}},
      // Only previewable extensions; a bare extension is not a file name.
      {"a.txt b.PDF .png c. d.png/ e.heic", {"b.PDF", "d.png/", "e.heic"}},
      // Repeats are dropped, the first stays.
      {"`a.png` and a.png and [x](a.png)", {"a.png"}},
      // A link consumes its whole match even when its target is refused.
      {"[x](http://h/a.png)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TranscriptFileRefs::candidates(c.text), c.expected);
  }
}

// Texts that come close to naming a previewable file, or name one in an unusual spelling:
// messages with no "." before such an extension are skipped before the regular expressions,
// and these pin that the skip never changes what is found.
TEST(TranscriptCandidatesTest, ExtensionSpellingsAndNearMisses) {
  struct Case {
    std::string text;
    Strings expected;
  };
  const std::vector<Case> cases{
      // Any ASCII case of the extension.
      {"Shot: OUT/Shot.PNG", {"OUT/Shot.PNG"}},
      {"see a.JpEg, b.Heic and c.pnG", {"a.JpEg", "b.Heic", "c.pnG"}},
      {"a.mp4 b.M4V c.mov d.WEBP e.gif f.jpg", {"a.mp4", "b.M4V", "c.mov", "d.WEBP", "e.gif", "f.jpg"}},
      // Dots without a previewable extension after them.
      {"version 1.2.3, e.g. foo.bar. Then... done.", {}},
      {"a.pn g and b.pd f and c.jp", {}},
      {"a.pngx b.pdfs c.jpegs", {}},
      // An extension with nothing before its dot, or only dots.
      {".png", {}},
      {"a..png", {"a..png"}},
      // A full-width full stop is not a dot; a fullwidth letter is not an ASCII one.
      {"a\uFF0Epng", {}},
      {"`a.\uFF50ng`", {}},
      // A dotless i and the Kelvin sign do not lowercase into an extension's letters.
      {"a.he\u0130c b.p\u212Ag", {}},
      // The extension right before a slash, in a link target, or after CJK text.
      {"out/d.png/ and [x](y/z.PDF)", {"out/d.png/", "y/z.PDF"}},
      {"\u56FE.png and `\u56FE.png`", {"\u56FE.png"}},
      // Web addresses that end in an extension stay refused.
      {"https://x.org/a.png and mailto:b.png", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TranscriptFileRefs::candidates(c.text), c.expected);
  }
}

TEST(TranscriptCandidatesTest, BoundsCountAndLength) {
  std::string many;
  for (int i = 0; i < 40; ++i) many += "f" + std::to_string(i) + ".png ";
  const auto found = TranscriptFileRefs::candidates(many);
  ASSERT_EQ(found.size(), 32u);
  EXPECT_EQ(found.front(), "f0.png");
  EXPECT_EQ(found.back(), "f31.png");

  const std::string longest = std::string(1020, 'a') + ".png";  // 1024 characters
  EXPECT_EQ(TranscriptFileRefs::candidates(longest), Strings{longest});
  EXPECT_TRUE(TranscriptFileRefs::candidates("a" + longest).empty());
}

TEST(TranscriptDirectoriesTest, SpecificDirectories) {
  const std::string home = "/home/ann";
  struct Case {
    std::string path;
    bool specific;
  };
  const std::vector<Case> cases{
      {"/", false},          {"", false},           {"relative/dir", false},     {"/tmp", false},
      {"/Users", false},     {"/System/Volumes", false}, {"/System/Volumes/Data/Users", false},
      {"/home", false},      {"/home/ann", false},  {"/proc", false},            {"/usr", false},
      {"/tmp/project", true}, {"/home/ann/code", true}, {"/home/bob", true},     {"/usr/local", true},
      {"/hom", true},        {"/srv/www", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(TranscriptFileRefs::isSpecificDirectory(c.path, home), c.specific);
  }
}

class TranscriptFileRefsTest : public ::testing::Test {
 protected:
  TranscriptFileRefsTest() : project(home.root() / "project") {
    fs::create_directories(project);
    TempHome::writeFile(project / "out" / "shot.png", "12345");
    TempHome::writeFile(project / "doc.pdf", "pdf");
    TempHome::writeFile(project / "notes.txt", "t");
    TempHome::writeFile(project / ".git" / "x.png", "g");
    TempHome::writeFile(project / "sub" / ".hidden" / "y.png", "h");
    TempHome::writeFile(home.root() / "outside" / "secret.png", "s");
    fs::create_symlink(home.root() / "outside" / "secret.png", project / "escape.png");
    fs::create_symlink(project / "out" / "shot.png", project / "alias.png");
    fs::create_directories(project / "folder.png");
  }

  std::vector<protocol::MessageFileRef> refs(const Strings& candidates) {
    return TranscriptFileRefs::fileRefs(candidates, project.string());
  }

  TempHome home;
  fs::path project;
};

TEST_F(TranscriptFileRefsTest, ResolvesFilesInsideTheProjectWithTypeAndSize) {
  const auto found = refs({"out/shot.png", (project / "doc.pdf").string()});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (protocol::MessageFileRef{.path = (project / "out" / "shot.png").string(),
                                                .name = "shot.png",
                                                .contentType = "image/png",
                                                .size = 5}));
  EXPECT_EQ(found[1].name, "doc.pdf");
  EXPECT_EQ(found[1].contentType, "application/pdf");
  EXPECT_EQ(found[1].size, 3);
  EXPECT_FALSE(found[1].artifactId);
}

TEST_F(TranscriptFileRefsTest, RefusesWhatIsUnsafeOrNotAFile) {
  const Strings refused{
      ".git/x.png",            // hidden folder
      "sub/.hidden/y.png",     // hidden folder further down
      "escape.png",            // a link out of the project
      "../outside/secret.png", // ".." out of the project
      (home.root() / "outside" / "secret.png").string(),
      "notes.txt",             // not previewable
      "folder.png",            // a folder
      "missing.png",
      "~user/x.png",
      "~/x.png",               // the home folder is not inside the project
      std::string("out/shot.png\0x", 14),
      "   ",
  };
  for (const auto& candidate : refused) {
    SCOPED_TRACE(candidate);
    EXPECT_TRUE(refs({candidate}).empty());
  }
}

TEST_F(TranscriptFileRefsTest, ALinkInsideTheProjectGivesTheRealPathOnce) {
  const auto found = refs({"alias.png", "./out/shot.png", (project / "out/../out/shot.png").string()});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, (project / "out" / "shot.png").string());
}

TEST_F(TranscriptFileRefsTest, AtMostFourReferences) {
  Strings candidates;
  for (int i = 0; i < 5; ++i) {
    TempHome::writeFile(project / ("f" + std::to_string(i) + ".png"));
    candidates.push_back("f" + std::to_string(i) + ".png");
  }
  candidates.insert(candidates.begin(), "missing.png");
  const auto found = refs(candidates);
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].name, "f0.png");
  EXPECT_EQ(found[3].name, "f3.png");
}

TEST_F(TranscriptFileRefsTest, HomeRelativeCandidatesResolveOnlyInsideTheDirectory) {
  const fs::path code = home.home() / "code";
  TempHome::writeFile(code / "pic.jpg");
  const auto found = TranscriptFileRefs::fileRefs({"~/code/pic.jpg"}, code.string());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, (code / "pic.jpg").string());
  EXPECT_EQ(found[0].contentType, "image/jpeg");
}

TEST_F(TranscriptFileRefsTest, BroadWorkingDirectoriesGiveNothing) {
  TempHome::writeFile(home.home() / "a.png");
  EXPECT_TRUE(TranscriptFileRefs::fileRefs({"a.png"}, home.home().string()).empty());
  EXPECT_TRUE(TranscriptFileRefs::fileRefs({"project/doc.pdf"}, home.root().string()).empty());  // an ancestor of home
  EXPECT_TRUE(TranscriptFileRefs::fileRefs({(project / "doc.pdf").string()}, "/tmp").empty());
  EXPECT_TRUE(TranscriptFileRefs::fileRefs({"bin/sh"}, "/usr").empty());
  EXPECT_TRUE(TranscriptFileRefs::fileRefs({"doc.pdf"}, "relative").empty());
  EXPECT_TRUE(TranscriptFileRefs::fileRefs({}, project.string()).empty());
}

TEST_F(TranscriptFileRefsTest, DirectoryResolution) {
  fs::create_symlink(project, home.root() / "link-to-project");
  EXPECT_EQ(TranscriptFileRefs::resolveDirectory(" \n" + project.string() + "/ \n"), project.string());
  EXPECT_EQ(TranscriptFileRefs::resolveDirectory((home.root() / "link-to-project").string()), project.string());
  EXPECT_EQ(TranscriptFileRefs::resolveDirectory((project / "doc.pdf").string()), std::nullopt);
  EXPECT_EQ(TranscriptFileRefs::resolveDirectory((project / "nope").string()), std::nullopt);
  EXPECT_EQ(TranscriptFileRefs::resolveDirectory("project"), std::nullopt);
  EXPECT_EQ(TranscriptFileRefs::resolveCandidate("doc.pdf", project.string()), (project / "doc.pdf").string());
  EXPECT_EQ(TranscriptFileRefs::realHomeDirectory(), home.home().string());
}

TEST_F(TranscriptFileRefsTest, RegularFileSizeDoesNotFollowALastLink) {
  EXPECT_EQ(TranscriptFileRefs::regularFileSize((project / "out" / "shot.png").string()), 5);
  EXPECT_EQ(TranscriptFileRefs::regularFileSize((project / "alias.png").string()), std::nullopt);
  EXPECT_EQ(TranscriptFileRefs::regularFileSize((project / "folder.png").string()), std::nullopt);
  EXPECT_EQ(TranscriptFileRefs::regularFileSize((project / "missing").string()), std::nullopt);
}

}  // namespace
}  // namespace mobrel::kit
