// The phone's half of the workspace wire, for tests and the test phone: seals workspace
// requests (the record plus "p", "t" and the channel "c") under the remote-control key of a
// pairing, and opens the sealed replies and the packets of a streamed file read.
#pragma once

#include "MobrelProtocol/Sealing/pair_key.hpp"
#include "MobrelProtocol/workspace_records.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::testing {

// Standard base64 with "=" padding, as the write and upload requests carry their bytes.
std::string standardBase64(std::string_view bytes);

class WorkspacePhone {
 public:
  using Now = std::function<std::int64_t()>;  // milliseconds since 1970

  WorkspacePhone(std::string agentId, protocol::PairKey key, Now now = {});

  struct Sealed {
    std::string body;  // {"sealed": ...}
    std::string path;
    std::int64_t stamp = 0;
    std::optional<std::string> channel;
  };
  // Stamps rise strictly from one request to the next.
  Sealed seal(std::string_view path, const boost::json::value& record = boost::json::object(), bool withChannel = true);
  // The plaintext of a sealed JSON reply. Throws when it does not open.
  std::string openReply(std::string_view body, const Sealed& request) const;

  struct Read {
    protocol::WorkspaceFileHeader header;
    std::string content;
    std::vector<std::size_t> dataSizes;
    protocol::WorkspaceReadEnd end;
  };
  // A whole read stream: header, data packets, end, each opened under its part label.
  Read openReadStream(std::string_view stream, const Sealed& request) const;

  const std::string& channel() const noexcept { return channel_; }

 private:
  std::string agentId_;
  protocol::PairKey key_;
  Now now_;
  std::string channel_;
  std::int64_t lastStamp_ = 0;
};

}  // namespace mobrel::testing
