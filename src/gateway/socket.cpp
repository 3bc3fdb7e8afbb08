#include "socket.h"

#include <time.h>
#include <unistd.h>

#include "base/file.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/yaml_record.h"
#include "mqtt/dialer.h"
#include "mqtt/tls.h"
#include "protocol.h"

std::atomic<bool> g_shutting_down{false};
std::unique_ptr<mqtt::Client> cli;

std::string BrokerHostOf(const ConfigInfo& info) {
  return info.BrokerHost.empty() ? std::string(GATEWAY_BROKER_HOST) : info.BrokerHost;
}

mqtt::Options createAwsClientOptions(const std::string& rootCa, const std::string& fullCertChain,
                                     const std::string& clientKey, const std::string& assetCode,
                                     const std::string& brokerHost) {
  // Each failure leaves the context without that part and goes on: no roots, nothing verifies;
  // no client certificate, the broker refuses the connection.
  const mqtt::TlsLoad tls = mqtt::LoadTlsFiles({rootCa, fullCertChain, clientKey});
  if (!tls.root_ca) base::LogLine("Error reading CA certificate file: " + tls.root_ca.error().text);
  if (!tls.key_pair) base::LogLine("Error reading client key file: " + tls.key_pair.error().text);
  if (!tls.leaf) base::LogLine("Error Parse Certificate: " + tls.leaf.error().text);

  mqtt::Options options;  // keep-alive, time-outs, back-off and fall-back: the client's defaults
  options.host = brokerHost;
  options.port = 8883;
  options.client_id = "marloquin-client-quennelbrastow-" + assetCode;
  options.clean_session = true;
  mqtt::BrokerDialerOptions dial;
  dial.tls = tls.context;
  options.dialer = mqtt::MakeBrokerDialer(std::move(dial));
  return options;
}

std::string DataTopic(const ConfigInfo& info, const std::string& app_id) {
  return info.ServiceCode + "/" + info.ProjectCode + "/" + info.AssetCode + "/app/" + app_id +
         "/data";
}

std::string DataPayload(const std::vector<std::int64_t>& values) {
  return values.empty() ? "null" : base::BracketList(values, ',');
}

void sendDataEdgeMqtt(const std::vector<std::int64_t>& values, const ConfigInfo& info,
                      const std::string& app_id) {
  const std::string topic = DataTopic(info, app_id);
  base::LogLine("TOPIC: " + topic);
  if (auto error = cli->publish(topic, DataPayload(values)).wait()) {
    base::LogLine("[MQTT] Error: " + *error);
  }
}

bool DecodeConfigInfo(std::string_view text, const std::string& source, ConfigInfo& info,
                      std::string& error) {
  base::json::Record record;
  record.Text("assetcode", &info.AssetCode)
      .Text("projectcode", &info.ProjectCode)
      .Text("organzation", &info.Organzation)
      .Text("devicetype", &info.DeviceType)
      .Text("servicecode", &info.ServiceCode)
      .Text("brokerhost", &info.BrokerHost);
  return base::json::Decode(text, source, record, error);
}

bool DecodeFramework(std::string_view text, const std::string& source, Framework& framework,
                     std::string& error) {
  base::yaml::Record spec;
  spec.Text("appName", &framework.Spec.AppName);
  base::yaml::Record top;
  top.Nested("spec", std::move(spec));
  return base::yaml::Decode(text, source, top, error);
}

namespace {
void DescribeAppInfo(base::json::Record& r, AppInfo& app) {
  r.Text("AppName", &app.AppName).Text("AppId", &app.AppId).Text("AppVenv", &app.AppVenv);
}
}  // namespace

bool DecodeAppConfig(std::string_view text, const std::string& source, AppConfig& apps,
                     std::string& error) {
  base::json::Record record;
  record.List("AppInfoList", &apps.AppInfoList, DescribeAppInfo);
  return base::json::Decode(text, source, record, error);
}

std::string FindAppId(const AppConfig& apps, const std::string& app_name) {
  for (const AppInfo& app : apps.AppInfoList) {
    if (app.AppName == app_name) return app.AppId;
  }
  return "";
}

std::string LocalTimeNow() {
  time_t now = ::time(nullptr);
  tm local{};
  ::tzset();
  ::localtime_r(&now, &local);
  char text[64];
  std::size_t n = ::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z %Z", &local);
  return std::string(text, n);
}

namespace {

// Reads a start-up file of the receive task whole, or stops the process.
std::string ReadSiteFile(const std::string& path) {
  std::string text, error;
  if (!base::ReadFile(path, text, error)) {
    base::FatalStop("[MAIN] " + LocalTimeNow() + " Not found file Error: " + error, error,
                    "receive", "reading " + path);
  }
  return text;
}

template <typename Record>
void DecodeSiteFile(bool (*decode)(std::string_view, const std::string&, Record&, std::string&),
                    const std::string& path, Record& record) {
  std::string text = ReadSiteFile(path), error;
  if (!decode(text, path, record, error)) {
    base::FatalStop("[MAIN] Unmarshal Error: " + error, error, "receive", "decoding " + path);
  }
}

}  // namespace

SiteIdentity LoadSiteIdentity(const std::string& root) {
  SiteIdentity site;
  DecodeSiteFile(DecodeConfigInfo, root + "/device.config/config.json", site.Info);
  Framework framework;
  DecodeSiteFile(DecodeFramework, FRAMEWORK_FILE, framework);
  AppConfig apps;
  DecodeSiteFile(DecodeAppConfig, root + "/device.config/app.json", apps);
  site.AppId = FindAppId(apps, framework.Spec.AppName);
  site.RootCa = root + "/cert/AmazonRootCA1.pem";
  site.ClientKey = root + "/cert/" + site.Info.ProjectCode + "-private.pem";
  site.FullCertChain = root + "/cert/" + site.Info.ProjectCode + "-certificate.pem";
  return site;
}

std::unique_ptr<Link> ConnectedSocekt(const std::string& host, std::int64_t port,
                                      std::string* error) {
  std::string failure;
  auto link = Link::Connect(host, port, base::KeepAlive{15, 15}, failure);
  if (!link) {
    base::LogLine(base::Items({"Error connecting:", failure}));
    if (error) *error = failure;
  }
  return link;
}

void WriteToServer(Link& link, std::span<const std::uint8_t> frame) {
  base::LogLine(base::Items({"DATA: ", base::ByteList(frame)}));
  std::string error;
  if (!link.Write(frame, error)) base::LogLine(base::Items({"[Reset] Erorr: ", error}));
  base::LogLine("[VALUE] Send!! ");
}

namespace {

void HandleChunk(Link& link, std::span<const std::uint8_t> chunk, const SiteIdentity& site) {
  Packet packet = Parsing(chunk.data(), chunk.size());
  if (packet.Class == CLASS_HEART_BEAT) {
    std::string error;
    if (!link.Write(BuildPacket(packet), error)) {
      base::LogLine(base::Items({"[Send] Erorr: ", error}));
    }
    base::LogLine("[HEARTBEAT] Send heartbeat to ZVK's server.");
  } else if (packet.Class == CLASS_DATA) {
    base::LogLine("[DATA] " + base::IntList(packet.Data));
    sendDataEdgeMqtt(packet.Data, site.Info, site.AppId);
  }
}

}  // namespace

void ReadFromServer(Link& link) {
  const SiteIdentity site = LoadSiteIdentity(CONFIG_ROOT);

  cli = std::make_unique<mqtt::Client>(createAwsClientOptions(site.RootCa, site.FullCertChain,
                                                              site.ClientKey, site.Info.AssetCode,
                                                              BrokerHostOf(site.Info)));
  if (auto error = cli->connect().wait()) {
    base::LogLine("Failed to connect to MQTT broker: " + *error);
  }
  // However the task ends, the client gets 250 ms for outstanding publishes.
  struct DisconnectAtEnd {
    ~DisconnectAtEnd() { cli->disconnect(std::chrono::milliseconds(250)).wait(); }
  } disconnect_at_end;

  FrameStream stream;
  for (;;) {
    std::vector<std::uint8_t> buffer(RECEIVE_BUFFER_LEN, 0);
    std::string error;
    std::size_t n = link.Read(buffer, error);
    if (n == 0) {
      if (g_shutting_down.load()) {
        for (;;) ::pause();  // the main task is ending the process with status 0
      }
      base::LogLine(base::Items({"Error: ", error}));
      return;
    }
    for (auto chunk : stream.Take(std::span<const std::uint8_t>(buffer).first(n))) {
      HandleChunk(link, chunk, site);
    }
  }
}
