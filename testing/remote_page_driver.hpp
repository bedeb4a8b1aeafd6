// Runs one of the remote-control page's browser drivers (testing/remote-page/<name>) with node:
// headless Chromium through playwright-core, from the test peers folder.
#pragma once

#include <boost/json/object.hpp>

#include <filesystem>
#include <string>

namespace mobrel::testing {

// The driver's JSON result (the last line it printed); {"missing": why} when playwright-core or
// chromium is not installed. `sourceDir` is the source tree's root.
boost::json::object runRemotePageDriver(const std::filesystem::path& sourceDir, const std::string& name,
                                        const boost::json::object& options);

}  // namespace mobrel::testing
