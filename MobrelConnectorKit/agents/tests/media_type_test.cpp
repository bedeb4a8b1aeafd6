/*
 * Checks how a file extension is turned into a MIME type. The fixed table and the parser for
 * mime.types text are tested separately, then mimeType(), which asks both and ends in a fallback,
 * and sameType(), which compares two extensions. Only mimeType() and the test of the system table
 * touch the real /etc/mime.types, whose content varies between machines.
 */
#include "MobrelConnectorKit/agents/media_type.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace mobrel::kit {
namespace MOBREL_UNITY_ID {

TEST(MediaTypeTest, FixedTableByLowerCasedExtension) {
  struct Case {
    std::string extension;
    std::optional<std::string> type;
  };
  // Case is ignored but spaces are not trimmed, so "png " is unknown. An unknown extension gives
  // nullopt here; the octet-stream fallback belongs to mimeType().
  const std::vector<Case> cases{
      {"png", "image/png"},
      {"PNG", "image/png"},
      {"JpEg", "image/jpeg"},
      {"heic", "image/heic"},
      {"mov", "video/quicktime"},
      {"m4v", "video/x-m4v"},
      {"wav", "audio/vnd.wave"},
      {"md", "text/markdown"},
      {"yml", "application/x-yaml"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"gz", "application/x-gzip"},
      {"ts", "text/x-typescript"},
      {"log", "text/x-log"},
      {"", std::nullopt},
      {"exe", std::nullopt},
      {"png ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension);
    EXPECT_EQ(MediaType::knownMIMEType(c.extension), c.type);
  }
}

TEST(MediaTypeTest, MimeTypeFallsBackToOctetStreamAndPrefersTheFixedTable) {
  EXPECT_EQ(MediaType::mimeType(""), "application/octet-stream");
  EXPECT_EQ(MediaType::mimeType("no-such-extension-zz"), "application/octet-stream");
  EXPECT_EQ(MediaType::mimeType("PDF"), "application/pdf");
  // /etc/mime.types maps "ts" elsewhere; the phone always sees the fixed table's answer.
  EXPECT_EQ(MediaType::mimeType("ts"), "text/x-typescript");
}

TEST(MediaTypeTest, MimeTypeUsesTheSystemTableBeyondTheFixedOne) {
  const auto text = [] {
    std::ifstream in("/etc/mime.types");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // If the system file is missing, text is empty and this lookup gives nullopt, so the test is
  // skipped instead of failing.
  const auto wasm = MediaType::lookUpInMimeTypes(text, "wasm");
  if (!wasm) GTEST_SKIP() << "/etc/mime.types does not list wasm on this machine";
  // The expected type comes from this machine's own file, so the check holds whatever that file
  // says.
  EXPECT_EQ(MediaType::mimeType("WASM"), *wasm);
  EXPECT_EQ(MediaType::knownMIMEType("wasm"), std::nullopt);
}

TEST(MediaTypeTest, ReadsTheMimeTypesFormat) {
  // "a1" is named twice and the first line wins. "b2" in the trailing comment doesn't count, so
  // the last line answers, without its carriage return. "nonsense" has no slash and is no type, so
  // "c1" stays unknown.
  const std::string text =
      "# comment png image/fake\n"
      "application/x-a\ta1 A2\n"
      "\n"
      "text/x-b  b1   a1 # trailing comment b2\n"
      "nonsense c1\n"
      "text/x-last b2\r\n";
  struct Case {
    std::string extension;
    std::optional<std::string> type;
  };
  for (const auto& c : std::vector<Case>{{"a1", "application/x-a"},
                                         {"a2", "application/x-a"},
                                         {"b1", "text/x-b"},
                                         {"b2", "text/x-last"},
                                         {"png", std::nullopt},
                                         {"c1", std::nullopt},
                                         {"", std::nullopt}}) {
    SCOPED_TRACE(c.extension);
    EXPECT_EQ(MediaType::lookUpInMimeTypes(text, c.extension), c.type);
  }
}

TEST(MediaTypeTest, SameType) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // "zzq" equals itself although no table knows it. "zzq" and "zzr" would both fall back to
  // octet-stream, yet they are not the same type, so comparing two mimeType() results would be
  // wrong here.
  for (const auto& c : std::vector<Case>{{"jpg", "jpeg", true},
                                         {"JPG", "jpeg", true},
                                         {"png", "PNG", true},
                                         {"yaml", "yml", true},
                                         {"zzq", "zzq", true},
                                         {"png", "gif", false},
                                         {"zzq", "zzr", false},
                                         {"", "", false},
                                         {"", "png", false}}) {
    SCOPED_TRACE(c.a + " " + c.b);
    EXPECT_EQ(MediaType::sameType(c.a, c.b), c.same);
  }
}

}  // namespace
}  // namespace mobrel::kit
