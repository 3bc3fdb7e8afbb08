#include "socket.h"

#include <unistd.h>

#include "base/log.h"
#include "protocol.h"

std::atomic<bool> g_shutting_down{false};

std::unique_ptr<Link> ConnectedSocekt(const std::string& host, std::int64_t port) {
  std::string error;
  auto link = Link::Connect(host, port, base::KeepAlive{15, 15}, error);
  if (!link) base::LogLine(base::Items({"Error connecting:", error}));
  return link;
}

void WriteToServer(Link& link, std::span<const std::uint8_t> frame) {
  base::LogLine(base::Items({"DATA: ", base::ByteList(frame)}));
  std::string error;
  if (!link.Write(frame, error)) base::LogLine(base::Items({"[Reset] Erorr: ", error}));
  base::LogLine("[VALUE] Send!! ");
}

namespace {

void HandleChunk(Link& link, std::span<const std::uint8_t> chunk) {
  Packet packet = Parsing(chunk.data(), chunk.size());
  if (packet.Class == CLASS_HEART_BEAT) {
    std::string error;
    if (!link.Write(BuildPacket(packet), error)) {
      base::LogLine(base::Items({"[Send] Erorr: ", error}));
    }
    base::LogLine("[HEARTBEAT] Send heartbeat to ZVK's server.");
  } else if (packet.Class == CLASS_DATA) {
    base::LogLine("[DATA] " + base::IntList(packet.Data));
  }
}

}  // namespace

void ReadFromServer(Link& link) {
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
      HandleChunk(link, chunk);
    }
  }
}
