/*
 * Recovers the diagnosis a caught error carries and builds the connectors' user-visible failures.
 * The exception_ptr overload rethrows to regain the typed object, then defers to the reference
 * overload, which queries the mixin. Equality and hashing read the same three fields and must stay
 * in step, since std::hash for ConnectorError forwards to hashValue.
 */
#include "MobrelConnectorKit/dispatch/connector_error.hpp"

#include "MobrelProtocol/hasher.hpp"

#include <utility>

namespace mobrel::kit {

std::optional<protocol::FailureDiagnosis> diagnosisOf(const std::exception& error) {
  // FailureDiagnosing is no base of std::exception, so this is a cross-cast that needs the error's
  // dynamic type.
  if (const auto* diagnosing = dynamic_cast<const FailureDiagnosing*>(&error)) return diagnosing->diagnosis();
  return std::nullopt;
}

std::optional<protocol::FailureDiagnosis> diagnosisOf(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return diagnosisOf(e);
  } catch (...) {
    return std::nullopt;
  }
}

// The base copies the text before message_ takes it by move, so what() and message() agree.
ConnectorError::ConnectorError(std::string message, bool containsPrivateDetail,
                               std::optional<protocol::FailureDiagnosis> diagnosis)
    : std::runtime_error(message),
      message_(std::move(message)),
      containsPrivateDetail_(containsPrivateDetail),
      diagnosis_(std::move(diagnosis)) {}

ConnectorError ConnectorError::projectFolder(protocol::FailureDiagnosis diagnosis, const std::string& path) {
  const bool denied = diagnosis.kind.caseValue() == protocol::FailureDiagnosis::Kind::folderAccessDenied;
  std::string message = (denied ? "Mobrel 没有权限读取项目目录：" : "项目目录不存在：") + path;
  // The text names a folder of the user's, so it is logged as private.
  return ConnectorError(std::move(message), true, std::move(diagnosis));
}

bool ConnectorError::operator==(const ConnectorError& other) const noexcept {
  return message_ == other.message_ && containsPrivateDetail_ == other.containsPrivateDetail_ &&
         diagnosis_ == other.diagnosis_;
}

std::size_t ConnectorError::hashValue() const {
  protocol::Hasher h;
  h.feed(message_);
  h.feed(containsPrivateDetail_);
  h.feed(diagnosis_);
  return h.value();
}

}  // namespace mobrel::kit
