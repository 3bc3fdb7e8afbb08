// gateway-check: the site check a technician runs in the gateway's working directory before
// starting the service. It reads the files the gateway reads, with the gateway's own readers,
// and tries the roads the gateway takes, with its own connectors; one line a check.
#include <dirent.h>
#include <limits.h>
#include <spawn.h>
#include <sys/timex.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "base/file.h"
#include "certs.h"
#include "env_file.h"
#include "mqtt/client.h"
#include "mqtt/packet.h"
#include "report.h"
#include "road.h"
#include "set.h"
#include "socket.h"

// POSIX leaves this declaration to the program. UnitActive passes it on so that systemctl runs
// with this process's environment.
extern char** environ;

namespace {

constexpr const char* kServiceUnit = "qov-gateway.service";
constexpr const char* kServiceUser = "qov-gateway";

constexpr std::string_view kUsage =
    R"(Usage: gateway-check [--json] [--env-file FILE] [--device] [--connect]

Checks the gateway's site from its working directory (the service's is /etc/qov-gateway):
./config.json, ./framework.yaml, the site files and certificates under /etc/qov, the clock,
and the road to the broker (proxy, addresses, TCP, TLS, MQTT CONNECT with the site's client id).
One line a check: "ok   ...", "warn ...: ...", "FAIL ...: ...".

  --json           one JSON object a line: check, result (ok, warn, fail), detail, figures
  --env-file FILE  the proxy variables from FILE (e.g. /etc/default/qov-gateway, as the
                   service sees them) instead of this shell's environment
  --device         also open a TCP connection to the device, closed at once (nothing is sent)
  --connect        send the MQTT CONNECT even while the service runs (the broker then ends the
                   service's session, which reconnects by itself)
  --help           this text

Exit status: 0 no check failed (warnings allowed), 1 a check failed, 2 usage error.
)";

// An empty env_file means that the shell's environment is used, so ParseOptions refuses an empty
// FILE instead of storing it.
struct Options {
  bool json = false;
  bool device = false;
  bool connect = false;
  std::string env_file;
};

// Ends the process with status 2, apart from the 1 of a failed check. The usage text is a
// string_view, so it is printed by length and not as a terminated string.
[[noreturn]] void UsageError(const std::string& why) {
  std::fprintf(stderr, "gateway-check: %s\n\n%.*s", why.c_str(), static_cast<int>(kUsage.size()),
               kUsage.data());
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      std::exit(0);
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--device") {
      options.device = true;
    } else if (arg == "--connect") {
      options.connect = true;
    } else if (arg == "--env-file" || arg.starts_with("--env-file=")) {
      if (arg == "--env-file") {
        // Steps onto the next argument, whatever it looks like: "--env-file --json" reads a file
        // named "--json" and leaves JSON output off.
        if (++i == argc) UsageError("--env-file needs a FILE");
        options.env_file = argv[i];
      } else {
        options.env_file = std::string(arg.substr(std::strlen("--env-file=")));
      }
      if (options.env_file.empty()) UsageError("--env-file needs a FILE");
    } else {
      UsageError("unknown argument \"" + base::PrintableText(arg) + "\"");
    }
  }
  return options;
}

// Reads a site file and decodes it with the gateway's decoder; false (and a FAIL line) when
// either fails.
template <typename Record>
bool ReadRecord(check::Report& report, std::string_view id, const std::string& path,
                bool (*decode)(std::string_view, const std::string&, Record&, std::string&),
                Record& record, const char* mend) {
  // Both failures add a line under the same id, but `mend` is joined only to a read error, since
  // its advice is about a file that is absent or elsewhere. On false the caller must not rely on
  // `record`.
  std::string text, error;
  if (!base::ReadFile(path, text, error)) {
    report.Fail(id, check::Shown(path), check::Shown(error) + mend);
    return false;
  }
  if (!decode(text, path, record, error)) {
    report.Fail(id, check::Shown(path), check::Shown(error));
    return false;
  }
  return true;
}

std::string Quoted(const std::string& text) {
  return "\"" + check::Shown(text) + "\"";
}

// The slash in the suffix makes the whole last path component count: "/usr/bin/gateway" matches,
// "/usr/bin/my-gateway" and "gateway-check" do not.
bool IsGateway(std::string_view program) {
  return program == "gateway" || program.ends_with("/gateway");
}

// A gateway process whose working directory is this one; its pid, or 0.
long GatewayInThisDirectory() {
  // Resolved to an absolute path without symbolic links, the form in which /proc shows a process's
  // cwd, so that the two can be compared as plain text below.
  char here[PATH_MAX];
  if (!::realpath(".", here)) return 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  long found = 0;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Keeps only the entries that are numbers as a whole: "self" converts to 0 and drops out, as
    // does a name with anything after its digits. This process is passed over too.
    if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
    char link[PATH_MAX];
    const std::string base = std::string("/proc/") + entry->d_name;
    // readlink writes no terminating NUL, so the returned length is used from here on. A failure,
    // as for a process that has ended or may not be inspected, only skips that entry.
    ssize_t n = ::readlink((base + "/exe").c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    std::string exe(link, static_cast<std::size_t>(n));
    // Linux adds this suffix to the link once the binary has been unlinked, as when an update
    // replaces it under a running process. Without the cut such a gateway would not match.
    if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - std::strlen(" (deleted)"));
    if (!IsGateway(exe)) {
      // A gateway for another architecture runs under qemu-user: qemu's first argument is it.
      if (!exe.substr(exe.rfind('/') + 1).starts_with("qemu-")) continue;
      std::string cmdline, ignored;
      if (!base::ReadFile(base + "/cmdline", cmdline, ignored)) continue;
      const auto first = cmdline.find('\0');
      // The arguments in cmdline are separated by NUL bytes. The text after the first one starts
      // at argument 1, and c_str() ends it at the next: "qemu-arm\0./gateway\0-x" gives
      // "./gateway".
      if (first == std::string::npos || !IsGateway(cmdline.substr(first + 1).c_str())) continue;
    }
    // Reuses `link`, which is possible because the exe path was copied into its own string above.
    n = ::readlink((base + "/cwd").c_str(), link, sizeof link - 1);
    if (n > 0 && std::string_view(link, static_cast<std::size_t>(n)) == here) {
      found = pid;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

// Whether systemd runs the service now: "systemctl is-active", where systemd is the init.
bool UnitActive() {
  // systemd creates this directory when it is the running init, so on other systems the answer is
  // no without starting a process.
  if (::access("/run/systemd/system", F_OK) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both output streams of the child are discarded, so nothing from systemctl can land between the
  // report's lines or break the one-object-a-line JSON output.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"systemctl", "is-active", "--quiet", kServiceUnit, nullptr};
  pid_t pid = 0;
  const int spawned =
      ::posix_spawnp(&pid, "systemctl", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  // A signal can interrupt the wait before the child has ended, so the wait is repeated for EINTR.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // "is-active" exits with 0 for an active unit. Any other exit code, or an end by a signal,
  // counts as not active.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void CheckClock(check::Report& report) {
  // Zeroed, so `modes` is 0 and adjtimex only reads the kernel's clock state. It changes nothing
  // and needs no privilege.
  timex tx{};
  const int state = ::adjtimex(&tx);
  // The return value and the status flag must both speak for a synchronized clock. A failed call
  // (-1) counts as unsynchronized here and leaves the decision to the marker file below.
  const bool kernel_synced = state != -1 && state != TIME_ERROR && !(tx.status & STA_UNSYNC);
  // systemd-timesyncd marks a synchronized clock with this file.
  const bool timesyncd = ::access("/run/systemd/timesync/synchronized", F_OK) == 0;
  if (kernel_synced || timesyncd) {
    report.Ok("clock", "clock synchronized", {{"synchronized", true}});
  } else {
    report.Warn("clock", "clock",
                "not synchronized (timedatectl: \"System clock synchronized: no\"); certificate "
                "dates are judged by it; mend: timedatectl set-ntp true, and a time server this "
                "machine can reach",
                {{"synchronized", false}});
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Options come first because Report needs the output form at construction, and because --help
  // and usage errors end the process before any check has run.
  const Options options = ParseOptions(argc, argv);
  check::Report report(options.json);

  // The proxy variables as the service sees them.
  std::map<std::string, std::string> env_file;
  // Turns false when the named file can't be read. The broker road is then left out, since it
  // would be tried with proxy settings other than the service's.
  bool env_ok = true;
  if (!options.env_file.empty()) {
    std::string text, error;
    if (base::ReadFile(options.env_file, text, error)) {
      env_file = check::ParseEnvFile(text);
    } else {
      report.Fail("env-file", check::Shown(options.env_file), check::Shown(error));
      env_ok = false;
    }
  }
  // With --env-file the shell's environment is not consulted at all: a variable missing from the
  // file reads as empty even if the shell sets it. Unset and empty look alike to the caller. The
  // lambda captures by reference, so it must not outlive main's locals.
  auto env = [&](const char* name) -> std::string {
    if (!options.env_file.empty()) {
      auto it = env_file.find(name);
      return it == env_file.end() ? "" : it->second;
    }
    const char* value = std::getenv(name);
    return value ? value : "";
  };

  // ./config.json
  ConfigParam param;
  const bool settings = ReadRecord(report, "settings", CONFIG_PARAM_FILE, DecodeConfigParam, param,
                                   "; mend: run gateway-check in the gateway's working directory "
                                   "(the service's: /etc/qov-gateway)");
  // Stricter than `settings`, which only says that the file was read and decoded: this also needs
  // an address and a port from 1 to 65535, so that --device has something to connect to.
  bool device_ok = false;
  if (settings) {
    const std::string device = check::Shown(base::HostPort(param.Ip, param.Port));
    if (param.Ip.empty()) {
      report.Fail("settings", CONFIG_PARAM_FILE, "no \"ip\": the device's address is needed");
    } else if (param.Port < 1 || param.Port > 65535) {
      report.Fail("settings", CONFIG_PARAM_FILE,
                  "\"port\" " + std::to_string(param.Port) + " is no TCP port (1 to 65535)");
    } else {
      device_ok = true;
      report.Ok("settings",
                std::string(CONFIG_PARAM_FILE) + ": device " + device + ", channel " +
                    std::to_string(param.Channel) + ", enable delay " +
                    std::to_string(param.EnableDelayVal) + ", sample range " +
                    std::to_string(param.SampleRangeVal) + ", step " +
                    std::to_string(param.AvgStepVal),
                {{"device", device}});
    }
  }

  // ./framework.yaml
  Framework framework;
  const bool have_app_name =
      ReadRecord(report, "framework", FRAMEWORK_FILE, DecodeFramework, framework, "");
  if (have_app_name) {
    report.Ok("framework",
              std::string(FRAMEWORK_FILE) + ": app name " + Quoted(framework.Spec.AppName));
  }

  // The site files.
  const std::string root = CONFIG_ROOT;
  const std::string identity_path = root + "/device.config/config.json";
  const std::string apps_path = root + "/device.config/app.json";
  SiteIdentity site;
  const bool identity = ReadRecord(report, "identity", identity_path, DecodeConfigInfo, site.Info,
                                   "; mend: the site's identity file must be installed there");
  std::string broker;
  if (identity) {
    const ConfigInfo& info = site.Info;
    const std::string codes = "asset " + Quoted(info.AssetCode) + ", project " +
                              Quoted(info.ProjectCode) + ", service " + Quoted(info.ServiceCode);
    std::string empty;
    // Gathers the names of the empty codes for one warning: with assetcode and servicecode empty,
    // `empty` becomes "assetcode, servicecode". The pairs hold pointers, so the codes themselves
    // are not copied.
    for (auto [key, value] :
         {std::pair{"assetcode", &info.AssetCode}, std::pair{"projectcode", &info.ProjectCode},
          std::pair{"servicecode", &info.ServiceCode}}) {
      if (value->empty()) empty += empty.empty() ? key : std::string(", ") + key;
    }
    if (empty.empty()) {
      report.Ok("identity", check::Shown(identity_path) + ": " + codes);
    } else {
      // Only a warning, so empty codes alone leave the exit status at 0.
      report.Warn("identity", check::Shown(identity_path),
                  codes + ": empty " + empty +
                      " (the client id, the certificate file names and "
                      "the topic take them as they are)");
    }
    // Stays empty when no host is known, and this then also keeps the broker road from being
    // tried.
    broker = BrokerHostOf(info);
    if (broker.empty()) {
      report.Fail("broker", "broker host",
                  "neither \"brokerhost\" in " + identity_path +
                      " nor the build names one; mend: add \"brokerhost\" to that file");
    } else {
      report.Ok("broker",
                "broker " + check::Shown(base::HostPort(broker, mqtt::Options{}.port)) +
                    (info.BrokerHost.empty() ? " (the built-in default)"
                                             : " (\"brokerhost\" of " + identity_path + ")"));
    }
  }
  AppConfig apps;
  // ReadRecord stands before have_app_name on purpose: the app list is read and judged even when
  // framework.yaml failed, and only the lookup by name is dropped.
  if (ReadRecord(report, "app", apps_path, DecodeAppConfig, apps,
                 "; mend: the site's app list must be installed there") &&
      have_app_name) {
    site.AppId = FindAppId(apps, framework.Spec.AppName);
    if (site.AppId.empty()) {
      report.Fail(
          "app", "app id for " + Quoted(framework.Spec.AppName),
          "no entry of \"AppInfoList\" in " + apps_path +
              " has this \"AppName\" and an \"AppId\" (the topic would read .../app//data); "
              "mend: fix \"appName\" in ./framework.yaml or the app list");
    } else {
      report.Ok("app", "app id " + Quoted(site.AppId) + " for app " +
                           Quoted(framework.Spec.AppName) + " (" + apps_path + ")");
    }
  }
  // Does not wait for the app id. If none was found, the topic is built with an empty one, and the
  // "app" line has already reported that or the unreadable list.
  if (identity && have_app_name) {
    const std::string topic = DataTopic(site.Info, site.AppId);
    if (auto valid = mqtt::CheckTopicName(topic); !valid) {
      report.Fail("topic", "topic " + Quoted(topic),
                  check::Shown(valid.error().text) +
                      "; no message would reach the broker; "
                      "mend: fix the codes in " +
                      identity_path);
    } else {
      report.Ok("topic", "topic " + check::Shown(topic));
    }
  }

  // The certificates.
  if (identity) {
    // These three paths serve both the certificate checks and the TLS load further down. Two
    // depend on the project code: "p1" gives p1-private.pem and p1-certificate.pem, which is why a
    // decoded identity file is needed first.
    site.RootCa = root + "/cert/AmazonRootCA1.pem";
    site.ClientKey = root + "/cert/" + site.Info.ProjectCode + "-private.pem";
    site.FullCertChain = root + "/cert/" + site.Info.ProjectCode + "-certificate.pem";
    check::CheckCertificates(report, site, kServiceUser);
  }

  CheckClock(report);

  // The broker road.
  if (identity && !broker.empty() && env_ok) {
    // Reached only with an identity, a broker host and, if --env-file was given, a readable file.
    // Without one of these, an earlier FAIL line already tells why the road was not tried.
    check::BrokerRoad road;
    road.host = broker;
    // The same default port as in the "broker" line above, so that line names the address that is
    // tried.
    road.port = mqtt::Options{}.port;
    road.client_id = ClientId(site.Info.AssetCode);
    // The gateway's own TLS settings of the files (its renewal logic has nothing to keep yet).
    SiteTls tls(site.RootCa, site.FullCertChain, site.ClientKey);
    std::string ignored;  // the certificate lines above told what the files hold
    road.tls = tls.Load(ignored);
    road.env = env;
    if (!options.connect) {
      // A broker ends an existing session when the same client id connects again, so a running
      // gateway would be cut off. The unit is asked first. The search through /proc follows only
      // if it is not active, and finds a gateway started by hand in this directory.
      if (UnitActive()) {
        road.skip_connect = std::string("the service ") + kServiceUnit + " is active";
      } else if (const long pid = GatewayInThisDirectory()) {
        road.skip_connect =
            "a gateway (pid " + std::to_string(pid) + ") runs in this working directory";
      }
    }
    check::CheckBroker(report, road);
  }

  // Runs only on request, and last, after the broker road. It needs the address and port that
  // passed the settings check.
  if (options.device && settings && device_ok) check::CheckDevice(report, param.Ip, param.Port);

  // Only Report::Fail sets failed(), so a run with nothing worse than warnings exits with 0.
  return report.failed() ? 1 : 0;
}
