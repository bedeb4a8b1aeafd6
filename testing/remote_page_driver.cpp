#include "testing/remote_page_driver.hpp"

#include "testing/process_run.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdlib>

namespace mobrel::testing {

namespace {
std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}
}  // namespace

boost::json::object runRemotePageDriver(const std::filesystem::path& sourceDir, const std::string& name,
                                        const boost::json::object& options) {
  const auto script = sourceDir / "testing/remote-page" / name;
  std::vector<std::string> environment{"PATH=" + environmentValue("PATH"), "HOME=" + environmentValue("HOME")};
  for (const char* variable : {"MOBREL_PEERS_DIR", "XDG_CACHE_HOME", "MOBREL_CHROMIUM"}) {
    if (std::getenv(variable)) environment.push_back(std::string(variable) + "=" + environmentValue(variable));
  }
  auto run = runProcess({"node", script.string(), boost::json::serialize(options)}, environment);
  EXPECT_EQ(run.status, 0) << run.err;
  auto out = run.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  const auto lastLine = out.substr(out.rfind('\n') + 1);
  try {
    return boost::json::parse(lastLine).as_object();
  } catch (const std::exception&) {
    ADD_FAILURE() << "no result from the page driver: " << run.out << run.err;
    return {};
  }
}

}  // namespace mobrel::testing
