// Why a task or a command failed, in a form the phone can act on (grant folder access,
// install the agent, sign in, wait for a usage limit). Both enumerations are open: a name
// this version does not know is kept verbatim and written back unchanged, so an older peer
// passes a newer diagnosis through without loss.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mobrel::protocol {

class JSONReader;
class Hasher;

struct FailureDiagnosis {
  class Kind {
   public:
    enum Case : std::uint8_t {
      folderAccessDenied,
      agentNotInstalled,
      notSignedIn,
      signInExpired,
      usageLimit,
      projectMissing,
      unknown,
    };

    // `unknown` built this way holds the empty text.
    Kind(Case named = unknown) noexcept : case_(named) {}
    static Kind unknownText(std::string text);
    // Never fails: an exact, case-sensitive match of a named raw value, else `unknown`
    // holding the text.
    static Kind fromRawValue(std::string_view raw);

    Case caseValue() const noexcept { return case_; }
    std::string_view rawValue() const noexcept;

    bool operator==(const Kind& o) const noexcept { return rawValue() == o.rawValue(); }
    void hashInto(Hasher& hasher) const;

   private:
    Case case_;
    std::string text_;  // only for `unknown`
  };

  class Folder {
   public:
    enum Case : std::uint8_t {
      desktop,
      documents,
      downloads,
      iCloudDrive,
      removableVolume,
      networkVolume,
      other,  // a named place, distinct from the catch-all
      unknown,
    };

    Folder(Case named = unknown) noexcept : case_(named) {}
    static Folder unknownText(std::string text);
    static Folder fromRawValue(std::string_view raw);

    Case caseValue() const noexcept { return case_; }
    std::string_view rawValue() const noexcept;

    bool operator==(const Folder& o) const noexcept { return rawValue() == o.rawValue(); }
    void hashInto(Hasher& hasher) const;

   private:
    Case case_;
    std::string text_;  // only for `unknown`
  };

  Kind kind;
  std::optional<Folder> folder;
  // When a usage allowance resets, in the wire's time form; kept as opaque text.
  std::optional<std::string> resetsAt;

  static FailureDiagnosis agentNotInstalled() { return {.kind = Kind::agentNotInstalled}; }
  static FailureDiagnosis notSignedIn() { return {.kind = Kind::notSignedIn}; }
  static FailureDiagnosis signInExpired() { return {.kind = Kind::signInExpired}; }
  static FailureDiagnosis projectMissing() { return {.kind = Kind::projectMissing}; }
  static FailureDiagnosis folderAccessDenied(Folder folder) {
    return {.kind = Kind::folderAccessDenied, .folder = std::move(folder)};
  }
  static FailureDiagnosis usageLimit(std::optional<std::string> resetsAt) {
    return {.kind = Kind::usageLimit, .resetsAt = std::move(resetsAt)};
  }

  boost::json::value toJSON() const;
  static FailureDiagnosis fromJSON(const JSONReader& reader);
  bool operator==(const FailureDiagnosis&) const = default;
  void hashInto(Hasher& hasher) const;
  std::size_t hashValue() const;
};

}  // namespace mobrel::protocol
