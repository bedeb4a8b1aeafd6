// What the connector's source files share: the strand helper and small conveniences. Not a
// public header.
#pragma once

#include "connectors/acp/acp_connector.hpp"

#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "platform/log.hpp"

#include <memory>

namespace mobrel::connectors::acp {

template <class Body>
auto AcpConnector::run(Body body) -> decltype(body()) {
  return kit::onStrand(strand_, std::move(body));
}

inline std::shared_ptr<spdlog::logger> acpLog() { return platform::log("acp"); }

inline kit::ConnectorError plainError(std::string message) { return kit::ConnectorError(std::move(message)); }

}  // namespace mobrel::connectors::acp
