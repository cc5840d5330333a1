// A TLS 1.2 web server that renegotiates: every request after the first on a connection is
// answered only after the server has asked for a new handshake (a HelloRequest), so that a
// client keeping connections for later requests meets a handshake on a connection opened by
// an earlier transfer. Python's ssl module cannot renegotiate, hence this small program.
//
//   orvex-renegotiating-server --listen ADDR:PORT --cert PEM --key PEM
//                              [--serve URLPATH FILE]... [--log FILE] [--stall-renegotiation]
//
// GET and HEAD of a served path answer 200 with the file (Content-Length always), of "/" 200
// "site\n", of anything else 404; connections are kept unless the client asks to close.
// --stall-renegotiation: the new handshake is requested but never carried out (the server
// holds the connection silently). Each request is logged as one JSON line:
//   {"method": ..., "path": ..., "user_agent": ..., "connection": N, "renegotiated": true|false}
// Prints "listening" on standard output once it accepts connections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

struct Config {
  std::map<std::string, std::string> files;  // URL path -> file
  std::string log;
  bool stall = false;
};

std::mutex log_mu;

std::string JsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void Log(const Config& config, const std::string& line) {
  if (config.log.empty()) return;
  std::lock_guard lock(log_mu);
  std::ofstream(config.log, std::ios::app) << line << "\n";
}

bool WriteAll(SSL* ssl, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const int n =
        SSL_write(ssl, data.data() + done, static_cast<int>(std::min<size_t>(data.size() - done, 1 << 16)));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Asks for a new handshake and carries it out. The client answers the request with a
// ClientHello only while it reads, and sends no data after the handshake: so the records are
// driven by non-blocking peeks until OpenSSL reports the renegotiation done.
bool Renegotiate(SSL* ssl, int fd, bool stall) {
  if (SSL_renegotiate(ssl) != 1 || SSL_do_handshake(ssl) != 1) return false;
  if (stall) {
    // Takes in the client's part of the handshake and never answers, until it gives up.
    char chunk[4096];
    while (::recv(fd, chunk, sizeof chunk, 0) > 0) {
    }
    return false;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  bool done = false;
  for (int i = 0; i < 200 && !done; ++i) {
    char byte;
    const int n = SSL_peek(ssl, &byte, 1);
    if (n <= 0) {
      const int error = SSL_get_error(ssl, n);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) break;
    }
    done = SSL_renegotiate_pending(ssl) == 0;
    if (!done) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 50);
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  return done;
}

// The head of the next request (request line and headers), or false when the client is gone.
bool ReadHead(SSL* ssl, std::string& buffer, std::string& head) {
  size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    char chunk[4096];
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  head = buffer.substr(0, end);
  buffer.erase(0, end + 4);
  return true;
}

void Serve(SSL_CTX* ctx, int fd, int connection, const Config& config) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string buffer, head;
    for (int request = 1; ReadHead(ssl, buffer, head); ++request) {
      std::istringstream lines(head);
      std::string method, path, version, line, user_agent = "null";
      lines >> method >> path >> version;
      bool close = false;
      while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon), value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (strcasecmp(name.c_str(), "User-Agent") == 0) user_agent = JsonText(value);
        if (strcasecmp(name.c_str(), "Connection") == 0 && strcasecmp(value.c_str(), "close") == 0)
          close = true;
      }
      const bool renegotiate = request > 1;
      Log(config, "{\"method\": " + JsonText(method) + ", \"path\": " + JsonText(path) +
                      ", \"user_agent\": " + user_agent + ", \"connection\": " + std::to_string(connection) +
                      ", \"renegotiated\": " + (renegotiate ? "true" : "false") + "}");
      if (renegotiate && !Renegotiate(ssl, fd, config.stall)) break;

      std::string body, status = "200 OK";
      if (auto file = config.files.find(path); file != config.files.end()) {
        std::ifstream in(file->second, std::ios::binary);
        body.assign(std::istreambuf_iterator<char>(in), {});
      } else if (path == "/") {
        body = "site\n";
      } else {
        status = "404 Not Found";
        body = "not found\n";
      }
      std::string answer = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nContent-Type: application/octet-stream\r\n" +
                           (close ? "Connection: close\r\n" : "") + "\r\n";
      if (method != "HEAD") answer += body;
      if (!WriteAll(ssl, answer) || close) break;
    }
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
}

int Usage() {
  std::fputs(
      "usage: orvex-renegotiating-server --listen ADDR:PORT --cert PEM --key PEM [--serve URLPATH FILE]... "
      "[--log FILE] [--stall-renegotiation]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  std::string listen, cert, key;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--listen" && i + 1 < argc) {
      listen = argv[++i];
    } else if (arg == "--cert" && i + 1 < argc) {
      cert = argv[++i];
    } else if (arg == "--key" && i + 1 < argc) {
      key = argv[++i];
    } else if (arg == "--serve" && i + 2 < argc) {
      config.files[argv[i + 1]] = argv[i + 2];
      i += 2;
    } else if (arg == "--log" && i + 1 < argc) {
      config.log = argv[++i];
    } else if (arg == "--stall-renegotiation") {
      config.stall = true;
    } else {
      return Usage();
    }
  }
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos || cert.empty() || key.empty()) return Usage();

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // Renegotiation exists up to TLS 1.2 only.
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
    return 1;
  }

  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(listen.substr(colon + 1))));
  if (::inet_pton(AF_INET, listen.substr(0, colon).c_str(), &address.sin_addr) != 1 ||
      ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(server, 64) != 0) {
    std::perror("listen");
    return 1;
  }
  std::puts("listening");
  std::fflush(stdout);
  std::atomic<int> connections{0};
  while (true) {
    const int fd = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(Serve, ctx, fd, ++connections, std::cref(config)).detach();
  }
}
