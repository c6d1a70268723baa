/*
 * Turns an HTTP request into an answer: answer() checks the Host, then the Origin, then picks a
 * KioskApi operation or a web asset by method and path. http_ does the listening under the limits
 * from httpOptions() and calls answer() back, on a worker where waitsLong() holds and on the loop
 * otherwise. Requests can therefore be in answer() at the same time; it changes no member and
 * keeps its state in locals. isOwnHost() compares with the bound port, so it is meaningful only
 * after start().
 */
#include "kiosk/kiosk_server.h"

#include <chrono>
#include <functional>
#include <utility>

#include "kiosk/web_assets.h"
#include "net/socket.h"

using nlohmann::json;

namespace {

// A request body holds a code and a count; nothing the page sends is
// larger.
constexpr std::size_t kMaxBody = 4096;
// Connections of one client address at once (a page loads its parts on a
// few).
constexpr std::size_t kPerClient = 8;
// An answer that cannot be written for this long is given up.
constexpr std::chrono::milliseconds kWriteTimeout(2000);

bool isLoopback(const std::string& address) {
  return address.compare(0, 4, "127.") == 0;
}

HttpAnswer jsonAnswer(int status, const json& body) {
  HttpAnswer answer;
  answer.status = status;
  answer.contentType = "application/json; charset=utf-8";
  answer.body = body.dump();
  return answer;
}

HttpAnswer refusal(int status, const std::string& why) {
  return jsonAnswer(status, json{{"error", why}});
}

HttpServerOptions httpOptions(const KioskServerOptions& options) {
  HttpServerOptions http;
  http.requestLimit = std::chrono::milliseconds(options.requestTimeoutMs);
  http.writeLimit = kWriteTimeout;
  http.maxBodyBytes = kMaxBody;
  http.maxConnections = KioskServer::kMaxConnections;
  http.maxPerAddress = kPerClient;
  // Under this policy scripts and styles load only from this server and inline ones do not run, so
  // the page must keep them in files of their own; images may also be data: URLs.
  http.headers = {
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; "
       "form-action 'none'; base-uri 'none'"},
  };
  return http;
}

// Purchases wait on other machines and pick-ups on the state file.
bool waitsLong(const HttpRequest& request) { return request.method == "POST"; }

}  // namespace

// options_ is declared before http_ and so is initialised first; httpOptions() must read the
// member, because the parameter has been moved from.
KioskServer::KioskServer(ServerLoop& loop, KioskApi* api,
                         KioskServerOptions options)
    : api_(api),
      options_(std::move(options)),
      http_(
          loop, httpOptions(options_),
          [this](const HttpRequest& request) { return answer(request); },
          waitsLong) {}

// The handler given to http_ captures this, so requests being answered must end before the members
// go.
KioskServer::~KioskServer() { stop(); }

bool KioskServer::isOwnHost(const std::string& host) const {
  const auto colon = host.rfind(':');
  if (colon == std::string::npos ||
      host.compare(colon + 1, std::string::npos, std::to_string(port())) != 0) {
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

HttpAnswer KioskServer::answer(const HttpRequest& request) const {
  const std::string host = request.header("Host");
  if (!isOwnHost(host)) {
    return refusal(403, "the Host header names another server");
  }
  // Requests without an Origin pass. One that is sent must match the Host just checked, so "null"
  // is refused too.
  if (request.hasHeader("Origin") &&
      request.header("Origin") != "http://" + host) {
    return refusal(403, "the request comes from another site");
  }
  const bool get = request.method == "GET" || request.method == "HEAD";
  if (request.method == "POST") {
    // Compares the first 16 characters, so "application/json; charset=utf-8" passes. A form on
    // another site cannot send this type.
    if (request.header("Content-Type").compare(0, 16, "application/json") !=
        0) {
      return refusal(415, "the request body must be JSON");
    }
    // Each operation gets the body and the client's address.
    std::function<KioskReply(const json&)> operation;
    if (request.path == "/api/purchase") {
      operation = [this](const json& body) { return api_->purchase(body); };
    } else if (request.path == "/api/pickup") {
      // The request is captured by reference, which holds because the operation runs before
      // answer() returns. Only pick-ups pass the client on.
      operation = [this, &request](const json& body) {
        return api_->pickup(body, request.client);
      };
    } else if (request.path == "/api/attempt") {
      operation = [this](const json& body) { return api_->attempt(body); };
    } else {
      return refusal(404, "no such page");
    }
    const json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      return refusal(400, "the request body is not a JSON object");
    }
    // An exception from the operation, or from writing its reply as JSON, becomes a plain 500 that
    // does not carry the exception's text.
    try {
      const KioskReply reply = operation(body);
      HttpAnswer answer = jsonAnswer(reply.status, reply.body);
      // Carries headers such as the Retry-After of a pick-up told to wait.
      for (const auto& [name, value] : reply.headers) {
        answer.headers.emplace_back(name, value);
      }
      return answer;
    } catch (const std::exception&) {
      return refusal(500, "the request failed");
    }
  }
  if (get && request.path == "/api/catalogue") {
    const KioskReply reply = api_->catalogue();
    return jsonAnswer(reply.status, reply.body);
  }
  // Other methods, such as PUT, get no asset and end in the same 404 as an unknown path.
  const WebAsset* asset = get ? findWebAsset(request.path) : nullptr;
  if (asset == nullptr) return refusal(404, "no such page");
  HttpAnswer page;
  page.contentType = std::string(asset->contentType);
  page.body = std::string(asset->body);
  return page;
}

bool KioskServer::start(std::string* error) {
  std::string reason;
  if (http_.start(options_.address, options_.port, &reason)) return true;
  *error = "cannot listen on " + options_.address + ":" +
           std::to_string(options_.port) + ": " + reason;
  return false;
}

void KioskServer::stop() { http_.stop(); }
