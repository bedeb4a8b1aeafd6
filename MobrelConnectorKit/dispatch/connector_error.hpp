// The errors of the connector contract.
//
// FailureDiagnosing is mixed into any error that carries a FailureDiagnosis for the phone;
// whoever catches an error asks `diagnosisOf` and attaches what it answers to the task or
// command result. ConnectorError is the connectors' own phone-visible failure: its what()
// is exactly the message shown to the user.
#pragma once

#include "MobrelProtocol/failure_diagnosis.hpp"

#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace mobrel::kit {

class FailureDiagnosing {
 public:
  virtual ~FailureDiagnosing() = default;
  virtual std::optional<protocol::FailureDiagnosis> diagnosis() const = 0;
};

// The diagnosis an error carries when it fulfils FailureDiagnosing; none for every other
// error (and for a null pointer).
std::optional<protocol::FailureDiagnosis> diagnosisOf(const std::exception& error);
std::optional<protocol::FailureDiagnosis> diagnosisOf(const std::exception_ptr& error);

class ConnectorError : public std::runtime_error, public FailureDiagnosing {
 public:
  // `containsPrivateDetail`: the message holds user content (paths, prompts, agent output)
  // and is logged as private.
  explicit ConnectorError(std::string message, bool containsPrivateDetail = false,
                          std::optional<protocol::FailureDiagnosis> diagnosis = std::nullopt);

  // The failure a connector raises when the project folder is unusable before the agent is
  // launched: "Mobrel 没有权限读取项目目录：<path>" for folderAccessDenied, "项目目录不存在：<path>"
  // for every other kind, with the diagnosis attached; marked as private detail (a path).
  static ConnectorError projectFolder(protocol::FailureDiagnosis diagnosis, const std::string& path);

  const std::string& message() const noexcept { return message_; }
  bool containsPrivateDetail() const noexcept { return containsPrivateDetail_; }
  std::optional<protocol::FailureDiagnosis> diagnosis() const override { return diagnosis_; }

  bool operator==(const ConnectorError& other) const noexcept;
  std::size_t hashValue() const;

 private:
  std::string message_;
  bool containsPrivateDetail_;
  std::optional<protocol::FailureDiagnosis> diagnosis_;
};

}  // namespace mobrel::kit

template <>
struct std::hash<mobrel::kit::ConnectorError> {
  std::size_t operator()(const mobrel::kit::ConnectorError& error) const { return error.hashValue(); }
};
