#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "socket.h"

namespace {

TEST(DataTopic, LevelsInOrderNothingEscaped) {
  struct Case {
    ConfigInfo info;
    std::string app_id;
    std::string topic;
  } cases[] = {
      {{"A-17", "P100", "", "", "svc", ""}, "app-9", "svc/P100/A-17/app/app-9/data"},
      {{"A-17", "P100", "", "", "svc", ""}, "", "svc/P100/A-17/app//data"},
      {{"", "", "", "", "", ""}, "", "///app//data"},
      {{"a/b", "+", "", "", "#", ""}, "x y", "#/+/a/b/app/x y/data"},
  };
  for (const auto& c : cases) EXPECT_EQ(DataTopic(c.info, c.app_id), c.topic);
}

TEST(DataPayload, JsonArrayWithoutBlanksOrNull) {
  struct Case {
    std::vector<std::int64_t> values;
    std::string payload;
  } cases[] = {
      {{1, 0, 4294967295}, "[1,0,4294967295]"},
      {{205, 198, 233}, "[205,198,233]"},
      {{7}, "[7]"},
      {{}, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(DataPayload(c.values), c.payload);
}

TEST(BrokerHost, SiteFileFirstThenTheBuildsDefault) {
  ConfigInfo info;
  info.BrokerHost = "broker.site";
  EXPECT_EQ(BrokerHostOf(info), "broker.site");
  info.BrokerHost.clear();
  EXPECT_EQ(BrokerHostOf(info), GATEWAY_BROKER_HOST);
}

// createAwsClientOptions prints what fails while it loads the TLS files; capture stdout.
std::string CapturedOptions(const std::string& dir, const std::string& asset, mqtt::Options& out) {
  testing::internal::CaptureStdout();
  out = createAwsClientOptions(dir + "/ca.pem", dir + "/chain.pem", dir + "/key.pem", asset,
                               "broker.test");
  return testing::internal::GetCapturedStdout();
}

TEST(ClientOptions, IdHostAndMissingFiles) {
  const std::string dir =
      std::filesystem::temp_directory_path() / ("uplink_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  mqtt::Options o;
  std::string printed = CapturedOptions(dir, "A-17", o);
  EXPECT_EQ(o.client_id, "marloquin-client-quennelbrastow-A-17");
  EXPECT_EQ(o.host, "broker.test");
  EXPECT_EQ(o.port, 8883);
  EXPECT_TRUE(o.clean_session);
  EXPECT_EQ(o.keep_alive, std::chrono::seconds(30));
  EXPECT_EQ(o.connect_timeout, std::chrono::seconds(30));
  EXPECT_TRUE(o.fallback_to_31);
  EXPECT_TRUE(o.dialer);
  // Both files missing: the CA line and the key pair line; no leaf is parsed from an empty chain.
  EXPECT_EQ(printed, "Error reading CA certificate file: open " + dir +
                         "/ca.pem: no such file or directory\n"
                         "Error reading client key file: open " +
                         dir + "/chain.pem: no such file or directory\n");
  CapturedOptions(dir, "", o);
  EXPECT_EQ(o.client_id, "marloquin-client-quennelbrastow-");
  std::filesystem::remove_all(dir);
}

}  // namespace
