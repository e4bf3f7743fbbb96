/*
 * An acceptor thread takes connections, and each gets a worker thread that does the TLS handshake
 * if there is one, wraps the socket in a Conn and runs the test's handler on it. The HTTP and
 * WebSocket helpers are free functions over Conn and share its buffer: bytes read past one message
 * stay there for the next call, so all reads on a connection must go through the same Conn.
 * TestCert supplies the TLS context for the server and the PEM text that a client can trust.
 * Destroying the server stops accepting, shuts the open connections down and then joins the
 * workers.
 */
#pragma once
// A small scripted server on 127.0.0.1 for the transport tests: plain or TLS, raw bytes, with
// just enough HTTP and WebSocket framing to play the platform's side. Every wait is bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <csignal>
#include <cstdlib>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/namespaces.hpp"
#include "support/temp_dir.hpp"

namespace qvdesk::test {

using namespace std::chrono_literals;

// A self-signed certificate made at run time (no private key lives in the repository).
struct TestCert {
    // The certificate alone, to be handed to a client as its trusted root; the private key stays
    // inside server_context.
    std::string cert_pem;
    std::shared_ptr<SSL_CTX> server_context;

    // subject_alt_names in OpenSSL's form, e.g. "DNS:localhost,IP:127.0.0.1"; empty: none, so
    // the certificate names its host only in the common name. Valid from an hour ago for a day,
    // unless the offsets (seconds from now) say otherwise.
    static TestCert make(const std::string& subject_alt_names,
                         const std::string& common_name = "qvdesk test", long not_before = -3600,
                         long not_after = 24 * 3600) {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        // Version numbers count from zero here, so 2 means X.509 v3, the version that allows
        // extensions such as the alternative names.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), not_before);
        X509_gmtime_adj(X509_getm_notAfter(cert), not_after);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                   -1, -1, 0);
        // Issuer and subject are the same name, which together with signing by its own key makes
        // the certificate self-signed.
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        if (!subject_alt_names.empty()) {
            X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name,
                                                      subject_alt_names.c_str());
            X509_add_ext(cert, san, -1);
            X509_EXTENSION_free(san);
        }
        // Signing comes after all fields and extensions are set, because the signature covers
        // them; a later change would invalidate it.
        X509_sign(cert, key, EVP_sha256());

        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, cert);
        char* data = nullptr;
        // data points into the BIO's own memory, so the text is copied out before BIO_free.
        const long length = BIO_get_mem_data(bio, &data);
        TestCert out;
        out.cert_pem.assign(data, static_cast<size_t>(length));
        BIO_free(bio);

        SSL_CTX* server = SSL_CTX_new(TLS_server_method());
        // The context takes its own references to the certificate and the key, so freeing the
        // local ones below leaves it intact.
        SSL_CTX_use_certificate(server, cert);
        SSL_CTX_use_PrivateKey(server, key);
        out.server_context.reset(server, &SSL_CTX_free);
        X509_free(cert);
        EVP_PKEY_free(key);
        return out;
    }

    // A server context of the same certificate that speaks TLS 1.1 and nothing newer.
    std::shared_ptr<SSL_CTX> tls11_only() const {
        SSL_CTX* server = SSL_CTX_new(TLS_server_method());
        // OpenSSL 3 refuses TLS 1.1 above security level 0, so the level is lowered for the
        // context and in the cipher list.
        SSL_CTX_set_security_level(server, 0);
        SSL_CTX_set_cipher_list(server, "ALL:@SECLEVEL=0");
        // The same version as minimum and maximum pins the protocol: a client that insists on 1.2
        // finds nothing in common.
        SSL_CTX_set_min_proto_version(server, TLS1_1_VERSION);
        SSL_CTX_set_max_proto_version(server, TLS1_1_VERSION);
        // The get0 calls only lend their pointers and the use calls add references, so the new
        // context stays valid after this TestCert is gone.
        SSL_CTX_use_certificate(server, SSL_CTX_get0_certificate(server_context.get()));
        SSL_CTX_use_PrivateKey(server, SSL_CTX_get0_privatekey(server_context.get()));
        return {server, &SSL_CTX_free};
    }
};

// At the top of a test body: outside, runs the test again under an OpenSSL configuration whose
// system policy allows TLS 1.0 and 1.1, as some systems still have it (OpenSSL reads it once
// per process), and returns true for the caller to return; inside that run, false. The client's
// own floor must hold without the system's help.
inline bool rerun_under_permissive_tls_policy() {
    // The variable marks the inner run. Without it the inner run would start another one, and so
    // on without end.
    if (std::getenv("QVDESK_TEST_PERMISSIVE_TLS") != nullptr) return false;
    // Lives until this function returns, so the configuration file exists for the whole of the
    // call below.
    const TempDir dir;
    const std::string conf = dir.write(
        "openssl.cnf",
        "openssl_conf = qvdesk_test\n"
        "[qvdesk_test]\nssl_conf = qvdesk_test_ssl\n"
        "[qvdesk_test_ssl]\nsystem_default = qvdesk_test_policy\n"
        "[qvdesk_test_policy]\nMinProtocol = TLSv1\nCipherString = DEFAULT:@SECLEVEL=0\n");
    rerun_current_test_with_env({{"QVDESK_TEST_PERMISSIVE_TLS", "1"}, {"OPENSSL_CONF", conf}});
    return true;
}

// One accepted connection. Reads wait 5 s at most.
class Conn {
public:
    // Borrows both handles and frees neither; LoopbackServer::serve releases them after the
    // handler returns. A null ssl means a plain connection.
    Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

    bool tls_ok() const { return tls_ok_; }
    void set_tls_ok(bool ok) { tls_ok_ = ok; }

    // Appends what arrives to buffer_; false on end, error or time-out.
    bool read_more(std::chrono::milliseconds limit = 5000ms) {
        // Bytes that OpenSSL has already decrypted no longer show on the socket, so poll could
        // wait for the full limit although data is at hand. The wait is skipped when some are
        // pending.
        if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
        }
        char chunk[16384];
        const long n = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk)
                                       : ::recv(fd_, chunk, sizeof chunk, 0);
        // Zero is the orderly end of the connection and a negative value is an error; callers
        // don't learn which.
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    // The text up to and including delimiter, taken off the buffer.
    std::optional<std::string> read_until(std::string_view delimiter) {
        for (;;) {
            // Searches the whole buffer again after each read, so a delimiter split across two
            // reads is found, such as CRLF in one and CRLF in the next. Whatever follows the
            // delimiter stays buffered.
            if (const size_t at = buffer_.find(delimiter); at != std::string::npos) {
                std::string out = buffer_.substr(0, at + delimiter.size());
                buffer_.erase(0, at + delimiter.size());
                return out;
            }
            if (!read_more()) return std::nullopt;
        }
    }

    // Takes buffered bytes first and reads more only if they fall short; a count of 0 gives an
    // empty string at once. On failure the bytes received so far remain in the buffer.
    std::optional<std::string> read_exactly(size_t count) {
        while (buffer_.size() < count)
            if (!read_more()) return std::nullopt;
        std::string out = buffer_.substr(0, count);
        buffer_.erase(0, count);
        return out;
    }

    bool write(std::string_view data) {
        // A send may take only part of the data, so the loop goes on with the rest. False usually
        // means that the client has hung up, which is how endless handlers end.
        while (!data.empty()) {
            const long n = ssl_ != nullptr
                               ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                               : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

private:
    int fd_;
    SSL* ssl_;
    bool tls_ok_ = true;
    std::string buffer_;
};

// Serves each connection with handler on its own thread, until destroyed.
class LoopbackServer {
public:
    using Handler = std::function<void(Conn&)>;

    explicit LoopbackServer(Handler handler, std::shared_ptr<SSL_CTX> tls = nullptr)
        : handler_(std::move(handler)), tls_(std::move(tls)) {
        // SSL_write uses plain write(): a client that hung up must not kill the test.
        ::signal(SIGPIPE, SIG_IGN);
        // Sockets are set up before the thread starts, so a client can connect as soon as the
        // constructor returns: the kernel queues the connection until it is accepted.
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int yes = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listen_fd_, 64);
        // The port was left at 0, which lets the kernel choose a free one; the real number has to
        // be asked for afterwards.
        socklen_t length = sizeof address;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    // The acceptor is joined first, so no connection or worker can be added after that. Shutting
    // the sockets down then wakes workers that are blocked on them.
    ~LoopbackServer() {
        stop_ = true;
        acceptor_.join();
        {
            std::lock_guard guard(mutex_);
            for (int fd : client_fds_) ::shutdown(fd, SHUT_RDWR);
        }
        // Joined without holding the mutex, because each worker needs it at the end of serve() and
        // would otherwise deadlock with this thread.
        for (std::thread& worker : workers_) worker.join();
        ::close(listen_fd_);
    }

    int port() const { return port_; }
    std::string url(std::string_view scheme, std::string_view host = "127.0.0.1") const {
        return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port_);
    }
    // Counts accepted sockets, including those whose TLS handshake fails later.
    int connections() const { return accepted_.load(); }

private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            // Waits 20 ms at a time so that the loop notices stop_ soon, even when no client ever
            // connects.
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) continue;
            const int yes = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            ++accepted_;
            std::lock_guard guard(mutex_);
            // Registered before its worker starts, so the entry exists by the time serve() removes
            // it.
            client_fds_.push_back(fd);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        SSL* ssl = nullptr;
        bool tls_ok = true;
        if (tls_) {
            ssl = SSL_new(tls_.get());
            SSL_set_fd(ssl, fd);
            // The handshake runs on the worker, so a slow client doesn't hold up others. After a
            // failure the handler is still called and has to check tls_ok() itself.
            tls_ok = SSL_accept(ssl) == 1;
        }
        Conn conn(fd, ssl);
        conn.set_tls_ok(tls_ok);
        handler_(conn);
        if (ssl != nullptr) SSL_free(ssl);
        ::shutdown(fd, SHUT_RDWR);
        // Closing and removing happen under one lock. Otherwise the kernel could give the number
        // to a new connection while the old entry still stands, and the destructor might act on
        // the wrong socket.
        std::lock_guard guard(mutex_);
        ::close(fd);
        std::erase(client_fds_, fd);
    }

    Handler handler_;
    std::shared_ptr<SSL_CTX> tls_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> client_fds_;
    // Finished threads stay here until the destructor joins them.
    std::vector<std::thread> workers_;
};

// --- HTTP ---------------------------------------------------------------------------------

struct HttpRequest {
    std::string head;  // request line and header lines, as received
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Compares names without regard to case and returns one entry per header line in the order
    // received, so a repeated header shows as several values.
    std::vector<std::string> values(std::string_view name) const {
        std::vector<std::string> out;
        for (const auto& [key, value] : headers)
            if (strcasecmp(key.c_str(), std::string(name).c_str()) == 0) out.push_back(value);
        return out;
    }
};

// Gives nullopt when the connection ends or times out before a whole request is there, so callers
// can loop on it until the client leaves.
inline std::optional<HttpRequest> read_http_request(Conn& conn) {
    auto head = conn.read_until("\r\n\r\n");
    if (!head) return std::nullopt;
    HttpRequest request;
    request.head = *head;
    std::string_view rest = request.head;
    const size_t line_end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, line_end);
    request.method = std::string(line.substr(0, line.find(' ')));
    const size_t target_start = line.find(' ') + 1;
    // The target lies between the first and the last space. In "GET /x HTTP/1.1" these are at 3
    // and 6, so two characters from position 4 give "/x".
    request.target = std::string(line.substr(target_start, line.rfind(' ') - target_start));
    rest.remove_prefix(line_end + 2);
    size_t content_length = 0;
    // The head still includes its closing blank line, so the loop ends when a bare CRLF is left.
    while (!rest.empty() && !rest.starts_with("\r\n")) {
        const size_t end = rest.find("\r\n");
        const std::string_view header = rest.substr(0, end);
        const size_t colon = header.find(':');
        std::string name(header.substr(0, colon));
        std::string_view value = header.substr(colon + 1);
        while (value.starts_with(' ')) value.remove_prefix(1);
        if (strcasecmp(name.c_str(), "Content-Length") == 0)
            content_length = std::stoul(std::string(value));
        request.headers.emplace_back(std::move(name), std::string(value));
        rest.remove_prefix(end + 2);
    }
    // The body is taken by Content-Length alone; without that header, or with 0, it stays empty
    // and no read is made.
    if (content_length > 0) {
        auto body = conn.read_exactly(content_length);
        if (!body) return std::nullopt;
        request.body = *body;
    }
    return request;
}

// A complete response; extra_headers are whole lines without CRLF.
inline std::string http_response(int status, std::string_view reason, std::string_view body,
                                 const std::vector<std::string>& extra_headers = {}) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    for (const std::string& header : extra_headers) out += header + "\r\n";
    // Computed from the body for each response, so extra_headers should not bring a Content-Length
    // of its own.
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

// --- WebSocket (server side: frames unmasked out, masked in) -------------------------------

inline std::string base64(const unsigned char* data, size_t size) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes. A 20-byte SHA-1 digest needs 28 + 1, and the resize below drops the
    // NUL.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data,
                                  static_cast<int>(size));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Reads the upgrade request and answers 101; returns the request.
inline std::optional<HttpRequest> accept_websocket(Conn& conn) {
    auto request = read_http_request(conn);
    if (!request) return std::nullopt;
    const auto keys = request->values("Sec-WebSocket-Key");
    if (keys.empty()) return std::nullopt;
    // The WebSocket standard has the server append this fixed text to the client's key, hash it
    // with SHA-1 and return the digest in base64; the client checks the result before it accepts
    // the upgrade.
    const std::string seed = keys.front() + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
    conn.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
               base64(digest, sizeof digest) + "\r\n\r\n");
    return request;
}

enum : std::uint8_t { k_op_text = 1, k_op_binary = 2, k_op_close = 8, k_op_ping = 9, k_op_pong = 10 };

inline bool send_ws_frame(Conn& conn, std::uint8_t opcode, std::string_view payload) {
    // The high bit marks the final fragment, so each message goes out as a single frame.
    std::string frame(1, static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
        frame += static_cast<char>(payload.size());
    } else if (payload.size() < 65536) {
        // 126 announces a 16-bit length and 127 a 64-bit one, high byte first. A payload of 300
        // bytes is sent as 126, 01, 2C.
        frame += static_cast<char>(126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xff);
    } else {
        frame += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += static_cast<char>((payload.size() >> shift) & 0xff);
    }
    frame += payload;
    return conn.write(frame);
}

inline bool send_ws_text(Conn& conn, std::string_view text) {
    return send_ws_frame(conn, k_op_text, text);
}

struct WsFrame {
    std::uint8_t opcode = 0;
    std::string payload;
};

inline std::optional<WsFrame> read_ws_frame(Conn& conn) {
    auto head = conn.read_exactly(2);
    if (!head) return std::nullopt;
    WsFrame frame;
    // Keeps the opcode and drops the final-fragment bit, so fragments of one message come back as
    // separate frames.
    frame.opcode = static_cast<std::uint8_t>((*head)[0]) & 0x0f;
    std::uint64_t length = static_cast<std::uint8_t>((*head)[1]) & 0x7f;
    const bool masked = (static_cast<std::uint8_t>((*head)[1]) & 0x80) != 0;
    if (length >= 126) {
        auto extended = conn.read_exactly(length == 126 ? 2 : 8);
        if (!extended) return std::nullopt;
        length = 0;
        // Builds the number from its high byte down: 01 2C gives 1 * 256 + 44 = 300.
        for (char c : *extended) length = (length << 8) | static_cast<std::uint8_t>(c);
    }
    std::string mask = masked ? conn.read_exactly(4).value_or("") : "";
    auto payload = conn.read_exactly(length);
    if (!payload) return std::nullopt;
    // Client frames arrive XORed with a four-byte key that repeats over the payload; applying it
    // once more restores the text.
    if (masked && mask.size() == 4)
        for (size_t i = 0; i < payload->size(); ++i) (*payload)[i] ^= mask[i % 4];
    frame.payload = *payload;
    return frame;
}

// Reads frames until a close frame (true) or the end of the connection (false).
inline std::optional<WsFrame> read_until_close(Conn& conn) {
    // Frames before the close are discarded, and the close frame is returned with its payload so
    // that a test can look at it.
    while (auto frame = read_ws_frame(conn))
        if (frame->opcode == k_op_close) return frame;
    return std::nullopt;
}

}  // namespace qvdesk::test
