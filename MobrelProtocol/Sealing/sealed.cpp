/*
 * Converts between sealed text and a JSON string, building the value in the storage
 * ProtocolJSON::treeStorage supplies.
 */
#include "MobrelProtocol/Sealing/sealed.hpp"

#include <boost/json/string.hpp>

namespace mobrel::protocol {

boost::json::value Sealed::toJSON() const {
  return boost::json::value(boost::json::string_view(text), ProtocolJSON::treeStorage());
}

Sealed Sealed::fromJSON(const JSONReader& reader) { return Sealed{reader.string()}; }

}  // namespace mobrel::protocol
