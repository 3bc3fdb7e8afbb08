#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "base/text.h"
#include "mqtt/client.h"
#include "socket.h"
#include "support/files.h"
#include "support/pki.h"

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
  struct Case {
    std::string site;
    std::string built_in;
    std::string host;
  } cases[] = {
      {"broker.site", "broker.built-in", "broker.site"},
      {"", "broker.built-in", "broker.built-in"},
      {"broker.site", "", "broker.site"},
      {"", "", ""},  // neither: the connection attempt says so
  };
  for (const auto& c : cases) {
    ConfigInfo info;
    info.BrokerHost = c.site;
    EXPECT_EQ(BrokerHostOf(info, c.built_in), c.host) << c.site << " / " << c.built_in;
  }
}

// createAwsClientOptions prints what fails while it loads the TLS files; capture stdout.
std::string CapturedOptions(const std::string& dir, const std::string& asset, mqtt::Options& out) {
  testing::internal::CaptureStdout();
  out = createAwsClientOptions(dir + "/ca.pem", dir + "/chain.pem", dir + "/key.pem", asset,
                               "broker.test");
  return testing::internal::GetCapturedStdout();
}

TEST(ClientOptions, IdHostAndMissingFiles) {
  const testkit::TempDir tmp;
  const std::string dir = tmp.path().string();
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
}

// Writes a site file with a modification time of its own: writes within one tick of the file
// system's clock, of the same size, would look like none.
void WriteSiteFile(const std::string& path, const std::string& text) {
  static int writes = 0;
  testkit::WriteText(path, text);
  const timespec times[2] = {{1'000'000'000 + ++writes, 0}, {1'000'000'000 + writes, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A site's renewals, read by read: what is told, and which set the next connection gets.
TEST(SiteTls, RenewalTakesTheNewSetAndABrokenOneKeepsTheLastGood) {
  using testkit::ReadText;
  using testkit::WriteText;
  const testkit::Pki pki;
  const testkit::TempDir site;
  const std::string ca = site / "ca.pem", chain = site / "chain.pem", key = site / "key.pem";
  auto write = WriteSiteFile;
  auto install = [&](const std::string& ca_name, const std::string& leaf,
                     const std::string& key_name) {
    write(ca, ReadText(pki.Pem(ca_name)));
    write(chain, ReadText(pki.Path(leaf)));
    write(key, ReadText(pki.Key(key_name)));
  };
  const std::string no_ca =
      "Error reading CA certificate file: open " + ca + ": no such file or directory\n";
  const std::string no_chain =
      "Error reading client key file: open " + chain + ": no such file or directory\n";
  const std::string mismatch = "Error reading client key file: private key " + key;
  // The set just read when there never was a good one, the set just read, the last good one, or
  // the same as the last read (files unchanged, not read again).
  enum Gives { kAsItIs, kFresh, kLastGood, kSame };
  struct Step {
    const char* name;
    std::function<void()> change;
    std::string told;  // the start of what is told, "" for nothing
    Gives gives;
  } steps[] = {
      {"nothing there yet: told, used as it is", [&] {}, no_ca + no_chain, kAsItIs},
      {"still nothing: not told again", [&] {}, "", kSame},
      {"the site's set", [&] { install("ca", "client-chain.pem", "client"); }, "", kFresh},
      {"the same set: not read again", [&] {}, "", kSame},
      {"the same set rewritten: read again", [&] { install("ca", "client-chain.pem", "client"); },
       "", kFresh},
      {"the key alone touched: read again", [&] { write(key, ReadText(pki.Key("client"))); }, "",
       kFresh},
      {"a renewed key that does not match: told",
       [&] { install("ca", "client-chain.pem", "server"); }, mismatch, kLastGood},
      {"unchanged: not told again", [&] {}, "", kLastGood},

      {"the root file gone as well: told anew", [&] { std::filesystem::remove(ca); },
       no_ca + mismatch, kLastGood},
      {"a root file without a certificate, the pair mended",
       [&] {
         install("ca", "client-chain.pem", "client");
         WriteText(ca, "being written\n");
       },
       "", kLastGood},
      {"a renewal under another root",
       [&] { install("otherca", "stranger-chain.pem", "stranger"); }, "", kFresh},
      {"broken again: told again", [&] { install("otherca", "stranger-chain.pem", "client"); },
       mismatch, kLastGood},
  };
  SiteTls tls(ca, chain, key);
  std::shared_ptr<asio::ssl::context> last_good, previous;
  std::optional<std::chrono::system_clock::time_point> last_good_not_after;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    std::string told;
    auto context = tls.Load(told);
    ASSERT_TRUE(context);
    EXPECT_EQ(told.substr(0, step.told.size()), step.told);
    if (step.told.empty()) {
      EXPECT_EQ(told, "");
    } else {
      EXPECT_EQ(told.back(), '\n');
    }
    if (step.gives == kSame) {
      EXPECT_EQ(context, previous);
    } else if (step.gives == kLastGood) {
      EXPECT_EQ(context, last_good);
      EXPECT_TRUE(tls.keeps_last_good());
      // The end of the certificate in use, not of the broken one on disk.
      EXPECT_EQ(tls.leaf_not_after(), last_good_not_after);
    } else {
      EXPECT_NE(context, previous);
      EXPECT_FALSE(tls.keeps_last_good());
    }
    if (step.gives == kAsItIs) {
      EXPECT_FALSE(tls.leaf_not_after());  // no leaf has loaded
    }
    previous = context;
    if (step.gives == kFresh) {
      last_good = context;
      // The test PKI's certificates last 2 days.
      ASSERT_TRUE(tls.leaf_not_after());
      const auto left = *tls.leaf_not_after() - std::chrono::system_clock::now();
      EXPECT_GT(left, std::chrono::hours(47));
      EXPECT_LE(left, std::chrono::hours(48));
      last_good_not_after = tls.leaf_not_after();
    }
  }
}

// A complete renewal the broker refuses gives way to the set it took, until the files change or
// the retry time has passed; a renewal it takes is the next one to fall back to.
TEST(SiteTls, ARefusedRenewalGivesWayToTheSetTheBrokerTook) {
  using testkit::ReadText;
  using testkit::WriteText;
  const testkit::Pki pki;
  const testkit::TempDir site;
  const std::string ca = site / "ca.pem", chain = site / "chain.pem", key = site / "key.pem";
  auto install = [&](const std::string& chain_name, const std::string& key_name) {
    WriteSiteFile(ca, ReadText(pki.Pem("ca")));
    WriteSiteFile(chain, ReadText(pki.Path(chain_name)));
    WriteSiteFile(key, ReadText(pki.Key(key_name)));
  };
  const std::string warning =
      "[MQTT] Warning: renewed certificates refused (tlsv1 alert unknown ca), using the previous "
      "set\n";
  for (const auto retry : {std::chrono::milliseconds(3'600'000), std::chrono::milliseconds(0)}) {
    SCOPED_TRACE(retry.count());
    SiteTls tls(ca, chain, key, retry);
    std::string lines;
    install("client-chain.pem", "client");
    const auto first = tls.Load(lines);
    // Refused before the broker ever took a set: nothing to fall back to.
    EXPECT_EQ(tls.Refused(first, "tlsv1 alert unknown ca", lines), nullptr);
    EXPECT_EQ(lines, "");
    tls.Accepted(first);

    install("stranger-chain.pem", "stranger");
    const auto renewal = tls.Load(lines);
    ASSERT_NE(renewal, first);
    EXPECT_EQ(tls.Refused(renewal, "tlsv1 alert unknown ca", lines), first);
    EXPECT_EQ(lines, warning);
    EXPECT_TRUE(tls.keeps_last_good());
    // The set it fell back to is no renewal: refused too, it has nothing to give way to.
    EXPECT_EQ(tls.Refused(first, "tlsv1 alert unknown ca", lines), nullptr);
    EXPECT_EQ(lines, "");
    // Files unchanged: the set the broker took, until the retry time has passed.
    if (retry.count() > 0) {
      EXPECT_EQ(tls.Load(lines), first);
      EXPECT_TRUE(tls.keeps_last_good());
    } else {
      EXPECT_EQ(tls.Load(lines), renewal);
      EXPECT_FALSE(tls.keeps_last_good());
    }
    EXPECT_EQ(lines, "");

    // The files change again: the new set is tried; once taken, it is the one to fall back to.
    install("client-chain.pem", "client");
    const auto next = tls.Load(lines);
    EXPECT_NE(next, first);
    EXPECT_NE(next, renewal);
    EXPECT_FALSE(tls.keeps_last_good());
    tls.Accepted(next);
    install("stranger-chain.pem", "stranger");
    const auto last = tls.Load(lines);
    EXPECT_EQ(tls.Refused(last, "tlsv1 alert unknown ca", lines), next);
    EXPECT_EQ(lines, warning);
  }
}

// The project code names the certificate files, so the lines about them quote it.
TEST(SiteTls, FileNamesFromTheSiteCodesAreShownEscaped) {
  using testkit::ReadText;
  using testkit::WriteText;
  const testkit::Pki pki;
  const testkit::TempDir site;
  const std::string ca = site / "ca.pem", chain = site / "P\n1\x1b-certificate.pem",
                    key = site / "P\n1\x1b-private.pem";
  WriteText(ca, ReadText(pki.Pem("ca")));
  WriteText(chain, ReadText(pki.Path("client-chain.pem")));
  WriteText(key, ReadText(pki.Key("server")));  // not the certificate's key
  SiteTls tls(ca, chain, key);
  std::string told;
  tls.Load(told);
  const std::string shown_chain = site / "P\\x0a1\\x1b-certificate.pem";
  const std::string shown_key = site / "P\\x0a1\\x1b-private.pem";
  EXPECT_EQ(told, "Error reading client key file: private key " + shown_key +
                      " does not match the certificate in " + shown_chain + "\n");
}

// One publish through sendDataEdgeMqtt on a loop, with a client that has not connected (so
// the publish fails at once); returns what it printed.
std::string PrintedBySend(const std::string& topic, const std::vector<std::int64_t>& values) {
  asio::io_context loop;
  mqtt::Options options;
  options.host = "127.0.0.1";
  options.port = 1;
  cli = std::make_unique<mqtt::Client>(loop.get_executor(), options);
  testing::internal::CaptureStdout();
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        Uplink uplink(topic);
        uplink.lines = "[DATA] " + base::IntList(values) + "\n";
        co_await sendDataEdgeMqtt(values, uplink);
      },
      asio::detached);
  loop.run();
  std::string printed = testing::internal::GetCapturedStdout();
  cli.reset();
  loop.restart();
  loop.run();
  return printed;
}

TEST(SendDataEdgeMqtt, SiteCodesThatAreNotPrintableAreShownEscaped) {
  // The site's codes make the topic; a code with a newline must not forge a line.
  struct Case {
    const char* name;
    std::string topic;
    std::string printed;
  } cases[] = {
      {"a service code that forges the interrupt line",
       "svc\n[MAIN] Interrupt, exit.\nsvc/P100/A-17/app/app-9/data",
       "[DATA] [1]\n"
       "TOPIC: svc\\x0a[MAIN] Interrupt, exit.\\x0asvc/P100/A-17/app/app-9/data\n"
       "[MQTT] Error: not Connected\n"},
      {"an app id with terminal escapes, C1 and DEL",
       "svc/P100/A-17/app/app\x1b[2J\xc2\x85\x7f/data",
       "[DATA] [1]\n"
       "TOPIC: svc/P100/A-17/app/app\\x1b[2J\\xc2\\x85\\x7f/data\n"
       "[MQTT] Error: not Connected\n"},
      {"the refusal quotes the topic", "s+\n[MAIN] Interrupt, exit./P100/A-17/app/app-9/data",
       "[DATA] [1]\n"
       "TOPIC: s+\\x0a[MAIN] Interrupt, exit./P100/A-17/app/app-9/data\n"
       "[MQTT] Error: cannot publish: wildcard character in topic "
       "\"s+\\x0a[MAIN] Interrupt, exit./P100/A-17/app/app-9/data\"\n"},
      {"printable UTF-8 is kept", "svc/Zürich/A-17/app/app-9/data",
       "[DATA] [1]\nTOPIC: svc/Zürich/A-17/app/app-9/data\n[MQTT] Error: not Connected\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(PrintedBySend(c.topic, {1}), c.printed) << c.name;
  // The topic on the wire is the site's, byte for byte.
  const std::string raw = "svc\n[MAIN] Interrupt, exit.\nsvc/P100/A-17/app/app\x1b[2J/data";
  const Uplink uplink(raw);
  ASSERT_FALSE(uplink.topic.error());
  const auto encoded = uplink.topic.encoded();
  EXPECT_EQ(std::string(encoded.begin() + 2, encoded.end()), raw);
}

TEST(SendDataEdgeMqtt, TheTopicLineWithTheDataLineThenTheFailure) {
  EXPECT_EQ(PrintedBySend("svc/P100/A-17/app/app-9/data", {205, 198}),
            "[DATA] [205 198]\n"
            "TOPIC: svc/P100/A-17/app/app-9/data\n"
            "[MQTT] Error: not Connected\n");
  // A topic MQTT cannot carry (the site's codes are taken as written): refused by the client
  // on every publish, with the reason.
  const std::string printed = PrintedBySend("svc/P+1/A-17/app/app-9/data", {});
  const std::string head =
      "[DATA] []\nTOPIC: svc/P+1/A-17/app/app-9/data\n[MQTT] Error: cannot publish: ";
  EXPECT_EQ(printed.substr(0, head.size()), head) << printed;
  EXPECT_EQ(printed.back(), '\n');
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 3) << printed;
}

}  // namespace
