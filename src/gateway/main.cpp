// The gateway: reads ./config.json, opens the device link, sends the configuration sequence,
// starts the receive task, then waits for SIGINT.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "set.h"
#include "socket.h"

namespace {

void ReceiveTask(Link* link) {
  ReadFromServer(*link);
  // The link failed: a supervisor restarts the gateway on a non-zero status.
  ::_exit(1);
}

}  // namespace

int main() {
  // SIGINT is blocked in every thread (threads inherit the mask) and taken by sigwait below, so
  // an interrupt during start-up stays pending instead of ending the process.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  ::signal(SIGUSR1, SIG_IGN);
  ::signal(SIGUSR2, SIG_IGN);
  ::signal(SIGALRM, SIG_IGN);

  std::string text, error;
  if (!base::ReadFile(CONFIG_PARAM_FILE, text, error)) {
    base::FatalStop("[MAIN] Not found file Error: " + error, error, "main",
                    std::string("reading the settings file ") + CONFIG_PARAM_FILE);
  }
  ConfigParam param;
  if (!DecodeConfigParam(text, CONFIG_PARAM_FILE, param, error)) {
    base::FatalStop("[MAIN] Unmarshal Error: " + error, error, "main",
                    std::string("decoding the settings file ") + CONFIG_PARAM_FILE);
  }

  std::unique_ptr<Link> link = ConnectedSocekt(param.Ip, param.Port, &error);
  if (!link) base::FatalStop("", error, "main", "opening the device link");
  base::LogLine("Connected to server.");
  SocketInit(*link, param);

  // The process ends by _exit from here or from the receive task; nothing joins the thread.
  std::thread(ReceiveTask, link.get()).detach();

  int signal_number = 0;
  while (sigwait(&interrupt, &signal_number) != 0 || signal_number != SIGINT) {
  }
  base::LogLine("[MAIN] Interrupt, exit.");
  g_shutting_down.store(true);
  link->Close();
  ::_exit(0);
}
