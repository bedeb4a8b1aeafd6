/*
 * Turns connector references into text and back, and orders and hashes them. Ordering goes through
 * the description text while hashing feeds kind and id directly; the two agree because no kind
 * name contains a colon, so equal text means equal kind and id.
 */
#include "MobrelProtocol/connector_kind.hpp"

#include "MobrelProtocol/agent_info.hpp"
#include "MobrelProtocol/hasher.hpp"

namespace mobrel::protocol {

ConnectorRef::ConnectorRef(ConnectorKind kind, std::optional<std::string> id) : kind_(kind) {
  if (kind == ConnectorKind::acp) id_ = std::move(id);
}

ConnectorRef ConnectorRef::acp(std::string id) { return ConnectorRef(ConnectorKind::acp, std::move(id)); }

std::string ConnectorRef::description() const {
  std::string out(toRawValue(kind_));
  if (id_) {
    out += ':';
    out += *id_;
  }
  return out;
}

std::optional<ConnectorRef> ConnectorRef::parse(std::string_view text) {
  const auto colon = text.find(':');
  // Without a colon, `colon` is npos and substr takes the whole text. The split is at the first
  // colon, so "acp:a:b" offers "a:b" as the id to be validated.
  const auto kind = fromRawValue<ConnectorKind>(text.substr(0, colon));
  if (!kind) return std::nullopt;
  if (*kind == ConnectorKind::acp) {
    if (colon == std::string_view::npos) return std::nullopt;
    const auto id = text.substr(colon + 1);
    if (!ConnectorInfo::isValidAcpConnectorId(id)) return std::nullopt;
    return ConnectorRef::acp(std::string(id));
  }
  if (colon != std::string_view::npos) return std::nullopt;
  return ConnectorRef(*kind);
}

std::strong_ordering ConnectorRef::operator<=>(const ConnectorRef& other) const {
  // Text order differs from enum order: "acp" sorts before "claude" and "codex".
  const int c = description().compare(other.description());
  return c < 0 ? std::strong_ordering::less
               : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

void ConnectorRef::hashInto(Hasher& hasher) const {
  hasher.feed(kind_);
  hasher.feed(id_);
}

std::size_t ConnectorRef::hashValue() const { return hashOf(*this); }

}  // namespace mobrel::protocol
