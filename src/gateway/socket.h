// The device link (connect, logged writes), the receive task, and the cloud side it drives.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/client.h"
#include "set.h"

// The configuration root: site identity files under device.config, certificates under cert.
constexpr const char* CONFIG_ROOT = "/etc/qov";
constexpr const char* FRAMEWORK_FILE = "./framework.yaml";

// The site file <root>/device.config/config.json.
struct ConfigInfo {
  std::string AssetCode;
  std::string ProjectCode;
  std::string Organzation;
  std::string DeviceType;
  std::string ServiceCode;
  std::string BrokerHost;  // "brokerhost": the MQTT broker; the build's default when empty
};

// ./framework.yaml: the app this gateway runs as.
struct FrameworkSpec {
  std::string AppName;
};
struct Framework {
  FrameworkSpec Spec;
};

// The site file <root>/device.config/app.json.
struct AppInfo {
  std::string AppName;
  std::string AppId;
  std::string AppVenv;
};
struct AppConfig {
  std::vector<AppInfo> AppInfoList;
};

// Who this gateway is in the cloud, read once at the start of the receive task.
struct SiteIdentity {
  ConfigInfo Info;
  std::string AppId;
  std::string RootCa;         // <root>/cert/AmazonRootCA1.pem
  std::string ClientKey;      // <root>/cert/<ProjectCode>-private.pem
  std::string FullCertChain;  // <root>/cert/<ProjectCode>-certificate.pem
};

bool DecodeConfigInfo(std::string_view text, const std::string& source, ConfigInfo& info,
                      std::string& error);
bool DecodeFramework(std::string_view text, const std::string& source, Framework& framework,
                     std::string& error);
bool DecodeAppConfig(std::string_view text, const std::string& source, AppConfig& apps,
                     std::string& error);
// The AppId of the first entry whose AppName equals app_name byte for byte; empty when none does.
std::string FindAppId(const AppConfig& apps, const std::string& app_name);
// Reads the three files under `root` and ./framework.yaml; stops the process on a failure.
SiteIdentity LoadSiteIdentity(const std::string& root);
// The local date and time for failure lines, e.g. "2026-12-21 09:30:00 +0100 CET".
std::string LocalTimeNow();

// The settings of the MQTT client: TLS from the three PEM files (failures printed as they occur),
// the broker at brokerHost:8883, the client id made from the asset code.
mqtt::Options createAwsClientOptions(const std::string& rootCa, const std::string& fullCertChain,
                                     const std::string& clientKey, const std::string& assetCode,
                                     const std::string& brokerHost);
// The broker host: the site file's "brokerhost", else the one the gateway was built with.
std::string BrokerHostOf(const ConfigInfo& info);

// The topic "<service>/<project>/<asset>/app/<app id>/data".
std::string DataTopic(const ConfigInfo& info, const std::string& app_id);
// The values as a JSON array without blanks, [1,0,4294967295]; null when there are none.
std::string DataPayload(const std::vector<std::int64_t>& values);
// Publishes one data frame's values and waits for the outcome; prints a failure.
void sendDataEdgeMqtt(const std::vector<std::int64_t>& values, const ConfigInfo& info,
                      const std::string& app_id);

// The process-wide MQTT client, created once by the receive task before its loop.
extern std::unique_ptr<mqtt::Client> cli;

// Opens the device link with no-delay and keep-alive (15 s, then every 15 s). On failure prints
// "Error connecting: <error>" and returns no link; the error is also left in *error when given.
std::unique_ptr<Link> ConnectedSocekt(const std::string& host, std::int64_t port,
                                      std::string* error = nullptr);

// Prints the frame's bytes, writes them, prints a failure, then "[VALUE] Send!! ".
void WriteToServer(Link& link, std::span<const std::uint8_t> frame);

// The receive task: answers heartbeats, hands data frames on, for the rest of the process's life.
// Returns only when the link has failed (the caller then ends the process).
void ReadFromServer(Link& link);

// Set by the main task before it closes the link at shutdown, so that the read that fails because
// of it is not taken for a device failure.
extern std::atomic<bool> g_shutting_down;
