// The gateway: reads ./config.json, opens the device link, sends the configuration sequence,
// starts the receive task on its event loop, then waits for SIGINT.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "base/file.h"
#include "base/log.h"
#include "set.h"
#include "socket.h"

namespace {

// The receive task's thread: one event loop runs the whole road (device reads and writes, log
// lines, the MQTT session).
void ReceiveTask(base::TcpLink* link) {
  base::SetTaskName("receive");
  asio::io_context loop(1);  // one thread
  asio::co_spawn(loop, ReadFromServer(*link), [&loop](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
    loop.stop();  // whatever the client still has scheduled
  });
  try {
    loop.run();
  } catch (...) {
    base::StopOnException(std::current_exception(), "running the event loop");
  }
  // The link failed: a supervisor restarts the gateway on a non-zero status. After an interrupt
  // this waits for the main task's exit instead.
  base::Exit(1);
}

}  // namespace

int main() {
  base::SetTaskName("main");
  base::StopOnTerminate();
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

  std::unique_ptr<base::TcpLink> link = ConnectedSocekt(param.Ip, param.Port, &error);
  if (!link) base::FatalStop("", error, "main", "opening the device link");
  base::LogLine("Connected to server.");
  SocketInit(*link, param);

  // The process ends by _exit from here or from the receive task; nothing joins the thread.
  std::thread(ReceiveTask, link.get()).detach();

  int signal_number = 0;
  while (sigwait(&interrupt, &signal_number) != 0 || signal_number != SIGINT) {
  }
  // From here on nothing is printed, and the link is shut down, not closed: whatever the receive
  // task still does meets a closed log and a dead link, never a reused descriptor.
  base::CloseLog("[MAIN] Interrupt, exit.");
  link->Shutdown();
  ::_exit(0);
}
