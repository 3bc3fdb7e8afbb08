// The device link (connect, logged writes), the receive task, and the cloud side it drives.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/file.h"
#include "base/tcp.h"
#include "mqtt/topic.h"

class ServiceNotifier;
namespace mqtt {
class Client;
struct Options;
}  // namespace mqtt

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

namespace asio::ssl {
class context;
}

// The TLS settings of each connection to the broker, from the site's three PEM files, looked at
// for every connection and read again when one of them changed (another device, inode, size or
// time), so that a renewed certificate is taken up without a restart. A set that
// cannot be read, or whose key does not pair with its certificate, or whose root file holds no
// certificate, gives way to the last good set; with no good set yet, it is used as it is (no
// roots, no client certificate), as at start.
//
// A renewed set that the broker refuses for a certificate reason, while an earlier set had been
// accepted, gives way to that earlier set at once (Refused), until the files change again or
// `retry_refused` has passed; a set the broker accepts (Accepted) is the one to fall back to.
class SiteTls {
 public:
  SiteTls(std::string rootCa, std::string fullCertChain, std::string clientKey,
          std::chrono::milliseconds retry_refused = std::chrono::hours(24));

  // Reads the files and gives the context for the next connection. `lines` receives the failure
  // lines ("Error reading CA certificate file: ...", "Error reading client key file: ...",
  // "Error Parse Certificate: ...", each ending in a newline) of this read when they differ from
  // those of the previous one, and is empty otherwise: the first read tells everything, and a
  // broken renewal is told once, not at every attempt of a long outage. Files unchanged since
  // the last read give the same context as then, without reading them.
  std::shared_ptr<asio::ssl::context> Load(std::string& lines);
  // The broker refused `context` for a certificate reason: gives the set it accepted last when
  // `context` is a renewal given since, and the warning line for it ("[MQTT] Warning: renewed
  // certificates refused (<reason>), using the previous set", with a newline) in `lines`; else
  // none, and no line.
  std::shared_ptr<asio::ssl::context> Refused(const std::shared_ptr<asio::ssl::context>& context,
                                              const std::string& reason, std::string& lines);
  // The broker took `context`: the set to fall back to from now on.
  void Accepted(const std::shared_ptr<asio::ssl::context>& context);
  // The last read failed, or the broker refused it, and an earlier set is in use instead.
  bool keeps_last_good() const { return keeps_last_good_; }
  // When the client certificate in use ends (that of the last good set while it is kept); none
  // before the first read or while no leaf has loaded.
  std::optional<std::chrono::system_clock::time_point> leaf_not_after() const {
    return leaf_not_after_;
  }

 private:
  using Clock = std::chrono::steady_clock;
  std::shared_ptr<asio::ssl::context> Read(std::string& lines);
  // What the last read gave, or the accepted set while that is a refused renewal.
  std::shared_ptr<asio::ssl::context> Pick();

  std::string root_ca_, chain_, key_;
  std::optional<std::array<base::FileStamp, 3>> read_;  // the files when they were last read
  std::shared_ptr<asio::ssl::context> given_;           // what that read gave
  std::shared_ptr<asio::ssl::context> good_;            // of the last read that gave a whole set
  std::optional<std::string> told_;                     // the failure lines of the previous read
  bool keeps_last_good_ = false;
  std::optional<std::chrono::system_clock::time_point> good_not_after_, leaf_not_after_;
  // What the last read gave, as keeps_last_good() and leaf_not_after() show it.
  bool given_keeps_ = false;
  std::optional<std::chrono::system_clock::time_point> given_not_after_;
  std::shared_ptr<asio::ssl::context> accepted_;  // the set the broker took last
  std::optional<std::chrono::system_clock::time_point> accepted_not_after_;
  std::shared_ptr<asio::ssl::context> refused_;  // a renewal the broker refused, and when
  Clock::time_point refused_at_;
  std::chrono::milliseconds retry_refused_;
};

// The settings of the MQTT client: TLS from the three PEM files, read now (failures printed as
// they occur) and again for every connection through `tls` (SiteTls; failures printed on `loop`
// when they change), the broker at brokerHost:8883, the client id made from the asset code.
// Without `tls`, one is made; without `loop`, later failures are printed with a blocking write.
mqtt::Options createAwsClientOptions(const std::string& rootCa, const std::string& fullCertChain,
                                     const std::string& clientKey, const std::string& assetCode,
                                     const std::string& brokerHost,
                                     std::shared_ptr<SiteTls> tls = nullptr,
                                     asio::any_io_executor loop = {});
// The MQTT client id, "marloquin-client-quennelbrastow-<assetCode>".
std::string ClientId(const std::string& assetCode);
// The broker host: the site file's "brokerhost", else `built_in`, the one the gateway was built
// with (the GATEWAY_BROKER_HOST setting).
std::string BrokerHostOf(const ConfigInfo& info, std::string_view built_in = GATEWAY_BROKER_HOST);

// The topic "<service>/<project>/<asset>/app/<app id>/data".
std::string DataTopic(const ConfigInfo& info, const std::string& app_id);
// The values as a JSON array without blanks, [1,0,4294967295]; null when there are none.
std::string DataPayload(std::span<const std::int64_t> values);
// The same, appended to out.
void AppendDataPayload(std::string& out, std::span<const std::int64_t> values);

// What publishing keeps for the life of the receive task: the site's topic, checked and encoded
// once, and the buffers of the frame at hand, reused from frame to frame.
struct Uplink {
  explicit Uplink(const std::string& topic)
      : topic(topic), topic_line("TOPIC: " + base::PrintableText(topic) + "\n") {}
  mqtt::Topic topic;
  // "TOPIC: <topic>\n" with the bytes of the site's codes that are not printable as \xNN, so
  // that a code cannot forge lines; the topic on the wire is as the site files give it.
  std::string topic_line;
  std::string lines;  // log text of the frame at hand, written together
  std::string payload;
  // Messages the broker connection took, for the service manager's status: counted while
  // *broker_connected (a message that the client drops during an outage is reported as done too).
  std::uint64_t published = 0;
  const bool* broker_connected = nullptr;
};

// Publishes one data frame's values and waits for the outcome. The line "TOPIC: <topic>" is
// written together with what uplink.lines already holds (the frame's "[DATA] " line); a failure
// is printed after the outcome, a success counted. Runs on the client's loop.
asio::awaitable<void> sendDataEdgeMqtt(std::span<const std::int64_t> values, Uplink& uplink);

// The process-wide MQTT client, created once by the receive task on its loop before reading.
extern std::unique_ptr<mqtt::Client> cli;

// Dead link limit of the device link (TCP_USER_TIMEOUT), in milliseconds.
constexpr int DEVICE_LINK_USER_TIMEOUT_MS = 150'000;

// Opens the device link with no-delay, keep-alive (15 s, then every 15 s) and the dead link
// limit. On failure prints "Error connecting: <error>" and returns no link; the error is also
// left in *error when given.
std::unique_ptr<base::TcpLink> ConnectedSocekt(const std::string& host, std::int64_t port,
                                               std::string* error = nullptr);

// Prints the frame's bytes, writes them, prints a failure, then "[VALUE] Send!! ". Blocking: for
// the main task's configuration sequence, before the receive task runs.
void WriteToServer(base::TcpLink& link, std::span<const std::uint8_t> frame);

// Writes text of whole log lines from the loop. When stdout is not being read, only the calling
// coroutine waits (the rest of the loop runs on); the text goes out whole and in order.
asio::awaitable<void> PrintOnLoop(std::string_view text);

// A device that stops reading what the gateway writes to it (its heartbeat replies) while it
// goes on sending: its frames are still read and published, never held up by the replies.
struct ReplyLimits {
  // Whole replies that wait for the device, in order, up to this many bytes; one that does not
  // fit is dropped. The largest reply (of a 16384-byte chunk) is 16380 bytes and fits twice; at
  // one heartbeat a second a stall longer than the verdict below would be needed to fill it.
  // The system's send buffer holds what the device's window has no room for before that.
  std::size_t backlog = 32768;
  // The device has taken nothing written to it for this long: the link ends as a failed read
  // does. The device link's own verdict on a dead link (TCP_USER_TIMEOUT), which does not end
  // a wait on a peer that acknowledges but reads nothing.
  std::chrono::milliseconds verdict{DEVICE_LINK_USER_TIMEOUT_MS};
  // Nothing taken for this long, or a reply dropped: the service manager's status says the
  // device is not reading, until all that waited has been taken. Well above the retransmissions
  // of a sound but lossy link.
  std::chrono::milliseconds not_reading{5000};
  // How often a link that holds replies not yet taken is looked at; nothing is looked at while
  // all has been taken.
  std::chrono::milliseconds look{1000};
};

// The receive loop: reads the link until it fails, answers heartbeats, publishes the values of
// data frames on `topic` through `cli`, one chunk after the other; prints the failure, tells
// `notifier` (READY once it reads, the device's state, the failure) and stops it. ReadFromServer
// runs it once the road is set up; a test may run it on a link of its own.
asio::awaitable<void> ReceiveLoop(base::TcpLink& link, const std::string& topic,
                                  std::shared_ptr<ServiceNotifier> notifier,
                                  ReplyLimits limits = {});

// The receive task, a coroutine on the loop that also runs `cli`: loads the site identity,
// creates and connects `cli`, then reads the device link, answers heartbeats and publishes data
// frames, one chunk after the other. Returns only when the link has failed, after disconnecting
// `cli` with a 250 ms quiesce (the caller then ends the process). Tells the service manager, when
// there is one, READY once it reads, its STATUS, and WATCHDOG pings from the loop.
asio::awaitable<void> ReadFromServer(base::TcpLink& link);
