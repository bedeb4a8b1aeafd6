/*
 * Checks that a command names the one configured agent, then hands it to that agent's connector
 * with its values unchanged. Commands on an existing task take the agent from the task id, a start
 * takes it from the connector id, and a mismatch throws before the connector is called.
 * parseAgentSpec stands apart: it turns JSON text into the description an agent is launched from
 * and shares no state with the class.
 */
#include "connectors/acp/acp_agent_connector.hpp"

#include "MobrelConnectorKit/dispatch/connector_error.hpp"

#include <stdexcept>

namespace mobrel::connectors::acp {

using kit::Awaitable;
using kit::ConnectorOutcome;

// A text that is no ACP task id and a task id of another agent end in the same error. The result
// refers to the member, so callers that suspend take a copy.
const std::shared_ptr<AcpConnector>& AcpAgentConnector::route(const std::string& taskId) const {
  auto parts = protocol::AcpTaskID::parse(taskId);
  if (!parts || parts->connectorId != connector_->id()) throw kit::ConnectorError("本机没有这个 ACP agent：" + taskId);
  return connector_;
}

Awaitable<void> AcpAgentConnector::ensureCanStartTask(std::string connectorId) {
  if (connectorId != connector_->id()) throw kit::ConnectorError("本机没有这个 ACP agent：" + connectorId);
  co_return;
}

Awaitable<ConnectorOutcome> AcpAgentConnector::startTask(std::string connectorId, std::string projectPath,
                                                         std::string prompt, kit::LocalImages images) {
  // Awaited first, so a wrong agent id throws before the arguments are moved into the connector.
  co_await ensureCanStartTask(connectorId);
  co_return co_await connector_->startTask(std::move(projectPath), std::move(prompt), std::move(images));
}

Awaitable<ConnectorOutcome> AcpAgentConnector::startTask(std::string, std::string, kit::LocalImages) {
  throw kit::ConnectorError("ACP 任务缺少 connectorId");
  // Never reached, but it makes the function a coroutine: the error above travels through the
  // awaitable instead of leaving the call itself.
  co_return ConnectorOutcome{};
}

Awaitable<ConnectorOutcome> AcpAgentConnector::followUp(std::string taskId, std::string prompt, kit::LocalImages images) {
  // This copy keeps the connector alive across the wait, and the id is read here before it is
  // moved into the call. The other task commands follow the same pattern.
  auto connector = route(taskId);
  co_return co_await connector->followUp(std::move(taskId), std::move(prompt), std::move(images));
}

Awaitable<ConnectorOutcome> AcpAgentConnector::approve(std::string taskId, std::string requestId,
                                                       protocol::CommandApprove::Decision decision) {
  auto connector = route(taskId);
  co_return co_await connector->approve(std::move(taskId), std::move(requestId), decision);
}

Awaitable<ConnectorOutcome> AcpAgentConnector::approveWithAnswers(std::string taskId, std::string requestId,
                                                                  protocol::CommandApprove::Decision decision,
                                                                  std::optional<kit::ApprovalAnswers> answers) {
  auto connector = route(taskId);
  co_return co_await connector->approveWithAnswers(std::move(taskId), std::move(requestId), decision, std::move(answers));
}

Awaitable<ConnectorOutcome> AcpAgentConnector::interrupt(std::string taskId) {
  auto connector = route(taskId);
  co_return co_await connector->interrupt(std::move(taskId));
}

Awaitable<kit::TranscriptPage> AcpAgentConnector::readMessages(std::string taskId, int limit) {
  auto connector = route(taskId);
  co_return co_await connector->readMessages(std::move(taskId), limit);
}

AcpAgentSpec parseAgentSpec(std::string_view json) {
  kit::JSONValue value;
  try {
    value = kit::JSONValue::parse(json);
  } catch (const std::exception&) {
    throw std::invalid_argument("the ACP agent description is not JSON");
  }
  auto text = [&](std::string_view key) -> std::string {
    const kit::JSONValue* member = value[key];
    // An empty string passes, so a name may be empty.
    if (!member || !member->stringValue()) throw std::invalid_argument("the ACP agent description lacks " + std::string(key));
    return *member->stringValue();
  };
  AcpAgentSpec spec;
  spec.id = text("id");
  spec.name = text("name");
  // Wraps the id in a made-up task id, "demo" becoming "acp:demo:x", so that the parser route()
  // depends on also decides here.
  if (!protocol::AcpTaskID::parse("acp:" + spec.id + ":x")) throw std::invalid_argument("bad ACP agent id");
  const kit::JSONValue* command = value["command"];
  if (!command || !command->arrayValue() || command->arrayValue()->empty()) {
    throw std::invalid_argument("the ACP agent description lacks command");
  }
  for (const auto& element : *command->arrayValue()) {
    if (!element.stringValue()) throw std::invalid_argument("the ACP agent command holds a non-string");
    // The first element becomes the executable, the rest its arguments in order: ["/bin/a", "b",
    // "c"] gives "/bin/a" with "b" and "c".
    if (!spec.executable) {
      spec.executable = *element.stringValue();
    } else {
      spec.arguments.push_back(*element.stringValue());
    }
  }
  // The optional is set by now, since the array had at least one element and each was a string.
  // The empty test must precede front(), which is undefined on an empty string.
  if (spec.executable->empty() || spec.executable->front() != '/') throw std::invalid_argument("the ACP agent executable is not absolute");
  if (const kit::JSONValue* origin = value["origin"]; origin && origin->stringValue()) {
    const std::string& text = *origin->stringValue();
    if (text == "builtin") {
      spec.origin = AcpAgentSpec::Origin::builtin;
    } else if (text == "registry") {
      // "manifest" needs no branch that assigns, because it is the field's default.
      spec.origin = AcpAgentSpec::Origin::registry;
    } else if (text != "manifest") {
      throw std::invalid_argument("unknown ACP agent origin " + text);
    }
  }
  if (const kit::JSONValue* env = value["env"]; env && env->objectValue()) {
    for (const auto& [key, entry] : *env->objectValue()) {
      if (entry.stringValue()) spec.environment[key] = *entry.stringValue();
    }
  }
  return spec;
}

}  // namespace mobrel::connectors::acp
