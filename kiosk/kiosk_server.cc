#include "kiosk/kiosk_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "kiosk/web_assets.h"

using nlohmann::json;

namespace {

// A request body holds a code and a count; nothing the page sends is
// larger.
constexpr std::size_t kMaxBody = 4096;
constexpr int kThreads = 4;

bool isDottedIpv4(const std::string& text) {
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool isLoopback(const std::string& address) {
  return address.compare(0, 4, "127.") == 0;
}

void sendJson(httplib::Response& response, int status, const json& body) {
  response.status = status;
  response.set_content(body.dump(), "application/json; charset=utf-8");
}

void refuse(httplib::Response& response, int status, const std::string& why) {
  sendJson(response, status, json{{"error", why}});
}

}  // namespace

KioskServer::KioskServer(KioskApi* api, KioskServerOptions options)
    : api_(api),
      options_(std::move(options)),
      server_(std::make_unique<httplib::Server>()) {}

KioskServer::~KioskServer() { stop(); }

bool KioskServer::isOwnHost(const std::string& host) const {
  const auto colon = host.rfind(':');
  if (colon == std::string::npos ||
      host.compare(colon + 1, std::string::npos, std::to_string(port_)) != 0) {
    return false;
  }
  const std::string name = host.substr(0, colon);
  if (name == options_.address) return true;
  const bool everywhere = options_.address == "0.0.0.0";
  if (name == "localhost" && (everywhere || isLoopback(options_.address))) {
    return true;
  }
  // Bound to every address: any of them, written as a number (a name could
  // be one that a foreign site points at this machine).
  return everywhere && isDottedIpv4(name);
}

bool KioskServer::start(std::string* error) {
  httplib::Server& server = *server_;
  server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  // The library's default also shares the port (SO_REUSEPORT), which
  // would let a second server take it while this one listens.
  server.set_socket_options([](socket_t socket) {
    const int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  server.set_payload_max_length(kMaxBody);
  server.set_keep_alive_timeout(1);
  // Short, so that a stop does not wait long on a silent connection.
  server.set_read_timeout(2, 0);
  server.set_write_timeout(5, 0);
  server.set_default_headers({
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; "
       "form-action 'none'; base-uri 'none'"},
  });
  server.set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        if (!isOwnHost(request.get_header_value("Host"))) {
          refuse(response, 403, "the Host header names another server");
          return httplib::Server::HandlerResponse::Handled;
        }
        if (request.has_header("Origin") &&
            request.get_header_value("Origin") !=
                "http://" + request.get_header_value("Host")) {
          refuse(response, 403, "the request comes from another site");
          return httplib::Server::HandlerResponse::Handled;
        }
        if (request.method == "POST" &&
            request.get_header_value("Content-Type")
                    .compare(0, 16, "application/json") != 0) {
          refuse(response, 415, "the request body must be JSON");
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      });
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& response,
         std::exception_ptr) { refuse(response, 500, "the request failed"); });

  const auto asset = [](const httplib::Request& request,
                        httplib::Response& response) {
    const WebAsset* found = findWebAsset(request.path);
    if (found == nullptr) {
      refuse(response, 404, "no such page");
      return;
    }
    response.set_content(std::string(found->body),
                         std::string(found->contentType).c_str());
  };
  server.Get("/", asset);
  server.Get("/kiosk.css", asset);
  server.Get("/kiosk.js", asset);
  server.Get("/api/catalogue",
             [this](const httplib::Request&, httplib::Response& response) {
               const KioskReply reply = api_->catalogue();
               sendJson(response, reply.status, reply.body);
             });
  const auto post = [](KioskReply (KioskApi::*operation)(const json&),
                       KioskApi* api) {
    return [operation, api](const httplib::Request& request,
                            httplib::Response& response) {
      const json body = json::parse(request.body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) {
        refuse(response, 400, "the request body is not a JSON object");
        return;
      }
      const KioskReply reply = (api->*operation)(body);
      sendJson(response, reply.status, reply.body);
    };
  };
  server.Post("/api/purchase", post(&KioskApi::purchase, api_));
  server.Post("/api/pickup", post(&KioskApi::pickup, api_));

  errno = 0;
  if (options_.port == 0) {
    port_ = server.bind_to_any_port(options_.address);
    if (port_ <= 0) port_ = 0;
  } else if (server.bind_to_port(options_.address, options_.port)) {
    port_ = options_.port;
  }
  if (port_ == 0) {
    // The library keeps the reason of the failed bind in errno.
    const int reason = errno;
    *error = "cannot listen on " + options_.address + ":" +
             std::to_string(options_.port) + ": " +
             (reason != 0 ? std::system_category().message(reason)
                          : std::string("the address cannot be bound"));
    return false;
  }
  thread_ = std::thread([&server] { server.listen_after_bind(); });
  // A stop before the loop runs would be missed by the library.
  for (int waited = 0; !server.is_running() && waited < 2000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void KioskServer::stop() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}
