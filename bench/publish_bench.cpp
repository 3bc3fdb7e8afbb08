// QoS 0 publishes per second of 64-byte payloads to a local mosquitto, each waited for as the
// gateway waits for it, over each way of reaching the broker; and two baselines without our
// client: a bare blocking socket writing the same packets, and mosquitto_pub reading lines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "mqtt/client.h"
#include "mqtt/packet.h"
#include "mqtt/transport.h"
#include "support/mosquitto.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

const std::string kTopic = "svc/P100/A-17/app/app-9/data";
const std::string kPayload(64, '7');

testkit::Mosquitto& Broker() {
  static testkit::Mosquitto broker(testkit::MosquittoOptions().ErrorsOnly());
  return broker;
}

// How the client reaches the broker. Another case (TLS, SOCKS5) is one more entry whose options
// carry its dialer and its broker's port.
struct Transport {
  const char* name;
  std::function<mqtt::Options()> options;
};

mqtt::Options PlainTcp() {
  mqtt::Options o;
  o.host = "127.0.0.1";
  o.port = Broker().port();
  o.client_id = "bench-publish-plain";
  o.dialer = mqtt::MakePlainDialer();
  return o;
}

void BM_Publish64(benchmark::State& state, const Transport& transport) {
  mqtt::Client client(transport.options());
  if (auto error = client.connect().wait()) {
    state.SkipWithError(error->c_str());
    return;
  }
  for (auto _ : state) {
    if (auto error = client.publish(kTopic, kPayload).wait()) {
      state.SkipWithError(error->c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  client.disconnect(250ms).wait();
}

const Transport kTransports[] = {
    {"plain_tcp", PlainTcp},
};

// The floor for "written, then the next one": one blocking write per packet, no thread hop.
void BM_Baseline_BareSocket(benchmark::State& state) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(Broker().port());
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    state.SkipWithError("connect failed");
    return;
  }
  mqtt::Bytes connect, publish;
  (void)mqtt::EncodeConnect({mqtt::ProtocolLevel::k311, "bench-bare", 30, true}, connect);
  (void)mqtt::EncodePublish(mqtt::Topic(kTopic), kPayload, publish);
  std::uint8_t ack[4];
  if (::write(fd, connect.data(), connect.size()) != static_cast<ssize_t>(connect.size()) ||
      ::read(fd, ack, sizeof ack) != 4 || ack[3] != 0) {
    ::close(fd);
    state.SkipWithError("CONNECT failed");
    return;
  }
  for (auto _ : state) {
    if (::write(fd, publish.data(), publish.size()) != static_cast<ssize_t>(publish.size())) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
}

// mosquitto_pub -l publishes each line of its input; it does not wait per message, so this is
// what the broker takes when fed without pause. Each iteration is one run of kLines messages.
constexpr int kLines = 20000;

void BM_Baseline_MosquittoPubLines(benchmark::State& state) {
  std::string input;
  for (int i = 0; i < kLines; ++i) input += kPayload + "\n";
  const std::string port = std::to_string(Broker().port());
  for (auto _ : state) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe failed");
      break;
    }
    // Standard input from the pipe, the output this process's own.
    std::optional<testkit::Process> pub;
    try {
      pub.emplace(std::vector<std::string>{"mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-q",
                                           "0", "-t", kTopic, "-l", "-i", "bench-pub"},
                  -1, in[0]);
    } catch (const std::exception& e) {
      ::close(in[0]);
      ::close(in[1]);
      state.SkipWithError(e.what());
      break;
    }
    ::close(in[0]);
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
    if (pub->Wait() != 0) {
      state.SkipWithError("mosquitto_pub failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

int Register() {
  for (const auto& t : kTransports) {
    benchmark::RegisterBenchmark((std::string("BM_Publish64/") + t.name).c_str(), BM_Publish64, t)
        ->UseRealTime()
        ->MinTime(2.0);
  }
  benchmark::RegisterBenchmark("BM_Baseline_BareSocket", BM_Baseline_BareSocket)
      ->UseRealTime()
      ->MinTime(2.0);
  benchmark::RegisterBenchmark("BM_Baseline_MosquittoPubLines", BM_Baseline_MosquittoPubLines)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond)
      ->MinTime(2.0);
  return 0;
}
[[maybe_unused]] const int registered = Register();

}  // namespace

BENCHMARK_MAIN();
