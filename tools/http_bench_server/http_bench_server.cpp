// Serves the web front end for load tests: POST /json {"req": "ping"} answers a small JSON reply,
// GET /static.bin is a file from the document root, GET / is an embedded test page.
// Usage: http_bench_server <port> <document root>; runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "web/http_server.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;

class PingCommand : public ovx::BaseJsonCommand {
 public:
  void execute(const ovx::HttpRequestPtr&, const ovx::JsonTree& request, ovx::JsonTree& reply) override {
    reply.put("echo", request.get<std::string>("data.value", ""));
    for (int i = 0; i < 5; ++i) reply.put("items.item" + std::to_string(i), std::to_string(i * 1000));
    reply.put("message", "OK");
  }
  const std::string name() const override { return "ping"; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: http_bench_server <port> <document root>" << std::endl;
    return 2;
  }
  static ovx::AssetMap assets;
  assets["index.html"] = ovx::EmbeddedAsset{"index.html", std::string(4096, 'x')};
  ovx::HttpServer server(&assets);
  server.addCommand(std::make_shared<PingCommand>());
  server.setEngineOption("document_root", argv[2]);
  try {
    server.start(static_cast<unsigned>(std::atoi(argv[1])));
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  std::cout << "listening on " << server.port() << std::endl;
  std::signal(SIGINT, [](int) { stopRequested = 1; });
  std::signal(SIGTERM, [](int) { stopRequested = 1; });
  while (!stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server.stop();
  return 0;
}
