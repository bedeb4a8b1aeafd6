// Connector kinds (the agent families) and references to one connector instance.
#pragma once

#include "MobrelProtocol/raw_value.hpp"

#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mobrel::protocol {

class Hasher;

// The agent families, in the order in which every part of the system enumerates them.
enum class ConnectorKind { codex, claude, hermes, pi, openclaw, acp, dsh };

template <>
struct RawValueTraits<ConnectorKind> {
  static constexpr std::string_view typeName = "ConnectorKind";
  static constexpr std::array cases{
      RawCase<ConnectorKind>{ConnectorKind::codex, "codex"},
      RawCase<ConnectorKind>{ConnectorKind::claude, "claude"},
      RawCase<ConnectorKind>{ConnectorKind::hermes, "hermes"},
      RawCase<ConnectorKind>{ConnectorKind::pi, "pi"},
      RawCase<ConnectorKind>{ConnectorKind::openclaw, "openclaw"},
      RawCase<ConnectorKind>{ConnectorKind::acp, "acp"},
      RawCase<ConnectorKind>{ConnectorKind::dsh, "dsh"},
  };
};

// One connector instance: a kind, plus the agent's connector id for kind acp (many ACP
// agents run side by side). A reference to a built-in kind never carries an id: the
// constructor drops it, which keeps equality, ordering and hashing in step with the
// description text. Not a wire record; it is the identity of a connector in sets and maps.
class ConnectorRef {
 public:
  // `id` is kept only when `kind` is acp.
  ConnectorRef(ConnectorKind kind, std::optional<std::string> id = std::nullopt);
  static ConnectorRef acp(std::string id);

  ConnectorKind kind() const noexcept { return kind_; }
  const std::optional<std::string>& id() const noexcept { return id_; }

  // "codex", or "acp:" followed by the connector id.
  std::string description() const;
  // The inverse of description; nullopt for any text it does not accept (a built-in kind
  // with a colon, "acp" without a valid connector id, another letter case, "").
  static std::optional<ConnectorRef> parse(std::string_view text);

  bool operator==(const ConnectorRef&) const = default;
  // By description text, byte by byte.
  std::strong_ordering operator<=>(const ConnectorRef& other) const;

  void hashInto(Hasher& hasher) const;
  std::size_t hashValue() const;

 private:
  ConnectorKind kind_;
  std::optional<std::string> id_;
};

}  // namespace mobrel::protocol

template <>
struct std::hash<mobrel::protocol::ConnectorRef> {
  std::size_t operator()(const mobrel::protocol::ConnectorRef& ref) const { return ref.hashValue(); }
};
