// The MQTT client over TLS with a client certificate against a local mosquitto: how long a
// connection takes (TCP, TLS handshake, CONNECT/CONNACK) and how many QoS 0 publishes per second
// go through it.
#include <chrono>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "mqtt/client.h"
#include "mqtt/dialer.h"
#include "mqtt/tls.h"
#include "support/files.h"
#include "support/mosquitto.h"
#include "support/pki.h"

namespace {

using testkit::Mosquitto;
using testkit::MosquittoOptions;
using testkit::Pki;
using testkit::ReadText;

struct Site {
  Pki pki;
  Mosquitto broker{MosquittoOptions().Tls(pki.Pem("ca"), pki.Pem("server"), pki.Key("server"))};
  mqtt::TlsConfig tls;
  Site() {
    tls.AddRootsFromPem(ReadText(pki.Pem("ca")));
    if (auto loaded = tls.LoadClientKeyPair(pki.Path("client-chain.pem"), pki.Key("client"));
        !loaded)
      throw std::runtime_error(loaded.error().text);
  }
};

Site& TheSite() {
  static Site site;
  return site;
}

mqtt::Options Options(const std::string& id) {
  mqtt::Options options;
  options.host = "127.0.0.1";
  options.port = TheSite().broker.port();
  options.client_id = id;
  options.dialer =
      mqtt::MakeBrokerDialer({.tls = TheSite().tls.Context(), .proxy = mqtt::ProxyEnv{}});
  return options;
}

// One connect per iteration, timed from connect() to its completion.
void BM_TlsConnect(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    mqtt::Client client(Options("bench-connect-" + std::to_string(n++)));
    const auto start = std::chrono::steady_clock::now();
    auto error = client.connect().wait();
    const auto end = std::chrono::steady_clock::now();
    if (error) {
      state.SkipWithError(error->c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    client.disconnect(std::chrono::milliseconds(0)).wait();
  }
}
BENCHMARK(BM_TlsConnect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

// Publishes of state.range(0) payload bytes on one connection, each waited for.
void BM_TlsPublish(benchmark::State& state) {
  mqtt::Client client(Options("bench-publish"));
  if (auto error = client.connect().wait()) {
    state.SkipWithError(error->c_str());
    return;
  }
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    if (auto error = client.publish("bench/tls", payload).wait()) {
      state.SkipWithError(error->c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
  client.disconnect(std::chrono::milliseconds(250)).wait();
}
BENCHMARK(BM_TlsPublish)->Arg(64)->Arg(1024)->Arg(16384)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
