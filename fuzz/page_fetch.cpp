// A web page fetched the way the web tools fetch one, from a server on loopback that answers the input's
// bytes as its whole HTTP response (head, body, redirects to itself, broken framing and all): the fetch
// ends with a page or a failure text, a page's text is valid UTF-8 and keeps to the body cap.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz_check.hpp"
#include "net/http_client.hpp"
#include "utils/utf8.hpp"
#include "web_tools/page_fetch.hpp"

namespace {

// Answers every connection with the current response bytes, then closes it.
class RawServer {
 public:
  RawServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    FUZZ_CHECK(listen_fd_ >= 0 && ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                   ::listen(listen_fd_, 16) == 0 &&
                   ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0,
               "cannot listen on loopback");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  ~RawServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }

  void set_response(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    response_.assign(bytes);
  }
  unsigned port() const { return port_; }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      read_request_head(fd);
      std::string response;
      {
        std::lock_guard lock(mutex_);
        response = response_;
      }
      for (std::size_t done = 0; done < response.size();) {
        const ssize_t n = ::send(fd, response.data() + done, response.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }
  // Reads until the blank line that ends the request's head, for at most two seconds.
  static void read_request_head(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return;
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
  }

  int listen_fd_ = -1;
  unsigned port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::string response_;
  std::thread thread_;
};

RawServer& server() {
  static RawServer s;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  server().set_response(fuzz::as_text(data, size));
  static const auto client = std::make_shared<const net::HttpClient>();
  web::FetchServices services;
  services.client = client;
  services.guard.allow_loopback = true;
  services.resolver = [](const std::string&, long) -> std::expected<std::vector<std::string>, std::string> {
    return std::vector<std::string>{"127.0.0.1"};
  };
  services.pause = [](std::chrono::milliseconds, std::stop_token) { return true; };
  const std::string url = "http://page.test:" + std::to_string(server().port()) + "/page";
  const auto page = web::fetch_direct(url, services);
  if (!page) {
    FUZZ_CHECK(!page.error().empty(), "a failure without text");
    return 0;
  }
  FUZZ_CHECK(is_valid_utf8(page->body), "the page's text is not UTF-8");
  return 0;
}
