#include "tools/tools_api.hpp"

#include "MobrelProtocol/protocol_json.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace mobrel::tools {

using protocol::JSONReader;

namespace {

template <class T>
std::string encodeObject(const T& body) {
  return protocol::ProtocolJSON::encode(body);
}

}  // namespace

// ---- requests ----

namespace {
struct FileBody {
  const ShareFileRequest* r;
  boost::json::value toJSON() const {
    boost::json::object o(protocol::ProtocolJSON::treeStorage());
    o.emplace("path", r->path);
    protocol::setOptional(o, "title", r->title);
    return o;
  }
};
struct LinkBody {
  const ShareLinkRequest* r;
  boost::json::value toJSON() const {
    boost::json::object o(protocol::ProtocolJSON::treeStorage());
    o.emplace("url", r->url);
    protocol::setOptional(o, "title", r->title);
    return o;
  }
};
struct PreviewBody {
  const SharePreviewRequest* r;
  boost::json::value toJSON() const {
    boost::json::object o(protocol::ProtocolJSON::treeStorage());
    protocol::setOptional(o, "port", r->port);
    protocol::setOptional(o, "directory", r->directory);
    protocol::setOptional(o, "command", r->command);
    protocol::setOptional(o, "cwd", r->cwd);
    if (r->env) {
      boost::json::object env(o.storage());
      protocol::setOptional(env, "PATH", r->env->path);
      o.emplace("env", std::move(env));
    }
    protocol::setOptional(o, "title", r->title);
    return o;
  }
};
struct StopBody {
  const StopShareRequest* r;
  boost::json::value toJSON() const {
    boost::json::object o(protocol::ProtocolJSON::treeStorage());
    o.emplace("id", r->id);
    return o;
  }
};
struct ArtifactBody {
  const protocol::Artifact* a;
  boost::json::value toJSON() const {
    boost::json::object o(protocol::ProtocolJSON::treeStorage());
    o.emplace("artifact", a->toJSON());
    return o;
  }
};
struct ListBody {
  const std::vector<protocol::Artifact>* a;
  boost::json::value toJSON() const {
    boost::json::object o(protocol::ProtocolJSON::treeStorage());
    o.emplace("artifacts", protocol::toJSONArray(*a));
    return o;
  }
};
struct ErrorBody {
  const std::string* e;
  boost::json::value toJSON() const {
    boost::json::object o(protocol::ProtocolJSON::treeStorage());
    o.emplace("error", *e);
    return o;
  }
};
struct ArtifactsArray {
  const std::vector<protocol::Artifact>* a;
  boost::json::value toJSON() const { return protocol::toJSONArray(*a); }
};

template <class F>
auto decodeWith(std::string_view text, F&& read) {
  const auto root = protocol::ProtocolJSON::parse(text);
  const JSONReader reader(root);
  reader.object();
  return read(reader);
}
}  // namespace

std::string ShareFileRequest::toJSONText() const { return encodeObject(FileBody{this}); }
ShareFileRequest ShareFileRequest::fromJSONText(std::string_view text) {
  return decodeWith(text, [](const JSONReader& r) { return ShareFileRequest{r.string("path"), r.optionalString("title")}; });
}

std::string ShareLinkRequest::toJSONText() const { return encodeObject(LinkBody{this}); }
ShareLinkRequest ShareLinkRequest::fromJSONText(std::string_view text) {
  return decodeWith(text, [](const JSONReader& r) { return ShareLinkRequest{r.string("url"), r.optionalString("title")}; });
}

std::string SharePreviewRequest::toJSONText() const { return encodeObject(PreviewBody{this}); }
SharePreviewRequest SharePreviewRequest::fromJSONText(std::string_view text) {
  return decodeWith(text, [](const JSONReader& r) {
    SharePreviewRequest out;
    out.port = r.optionalInteger("port");
    out.directory = r.optionalString("directory");
    out.command = r.optionalString("command");
    out.cwd = r.optionalString("cwd");
    if (auto env = r.optionalMember("env")) {
      env->object();
      out.env = PreviewCommandEnvironment{env->optionalString("PATH")};
    }
    out.title = r.optionalString("title");
    return out;
  });
}

std::string StopShareRequest::toJSONText() const { return encodeObject(StopBody{this}); }
StopShareRequest StopShareRequest::fromJSONText(std::string_view text) {
  return decodeWith(text, [](const JSONReader& r) { return StopShareRequest{r.string("id")}; });
}

ListSharesRequest ListSharesRequest::fromJSONText(std::string_view text) {
  (void)protocol::ProtocolJSON::parse(text);
  return {};
}

EmptyResponse EmptyResponse::fromJSONText(std::string_view text) {
  (void)protocol::ProtocolJSON::parse(text);
  return {};
}

std::string ArtifactResponse::toJSONText() const { return encodeObject(ArtifactBody{&artifact}); }
ArtifactResponse ArtifactResponse::fromJSONText(std::string_view text) {
  return decodeWith(text, [](const JSONReader& r) { return ArtifactResponse{r.record<protocol::Artifact>("artifact")}; });
}

std::string ArtifactListResponse::toJSONText() const { return encodeObject(ListBody{&artifacts}); }
ArtifactListResponse ArtifactListResponse::fromJSONText(std::string_view text) {
  return decodeWith(text, [](const JSONReader& r) {
    return ArtifactListResponse{r.records<protocol::Artifact>("artifacts")};
  });
}

std::string ToolsErrorResponse::toJSONText() const { return encodeObject(ErrorBody{&error}); }
ToolsErrorResponse ToolsErrorResponse::fromJSONText(std::string_view text) {
  return decodeWith(text, [](const JSONReader& r) { return ToolsErrorResponse{r.string("error")}; });
}

std::string artifactJSONText(const protocol::Artifact& artifact) {
  try {
    return protocol::ProtocolJSON::encode(artifact);
  } catch (const std::exception&) {
    return "null";
  }
}

std::string artifactsJSONText(const std::vector<protocol::Artifact>& artifacts) {
  try {
    return protocol::ProtocolJSON::encode(ArtifactsArray{&artifacts});
  } catch (const std::exception&) {
    return "null";
  }
}

}  // namespace mobrel::tools
