// The DXtrade platform as qvdesk-cli sees it: one io_context thread running a coroutine per
// connection. This file listens, sets up TLS and runs each connection: it reads a request,
// hands an upgrade to the push channel (dxtrade/push) and anything else to the HTTP side
// (dxtrade/routes), failing it first where the scenario says so (dxtrade/faults). All platform
// state (dxtrade/state) lives on that thread, so it needs no locks except for the request log,
// which other threads may read.
#include <utility>  // before asio: Boost 1.74's awaitable.hpp uses std::exchange unqualified

#include "sim/dxtrade_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "sim/dxtrade/faults.hpp"
#include "sim/dxtrade/push.hpp"
#include "sim/dxtrade/push_socket.hpp"
#include "sim/dxtrade/routes.hpp"
#include "sim/dxtrade/state.hpp"
#include "sim/dxtrade/streams.hpp"

namespace qvdesk::sim {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using dxtrade::AnswerFault;
using dxtrade::json;
using dxtrade::Request;
using dxtrade::Response;
using dxtrade::Task;

// A self-signed certificate for 127.0.0.1 and localhost, made fresh at every start.
struct SelfSigned {
    std::string cert_pem;
    std::string key_pem;
};

// Builds an EC P-256 key and a certificate signed with that same key, then returns both as PEM
// text for Server::start to load. Only a failed key generation or a failed signature gives an
// error text. The unique_ptr deleters free the OpenSSL objects on each return path.
std::expected<SelfSigned, std::string> make_self_signed() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
    if (!key) return std::unexpected(std::string("cannot generate a TLS key"));
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    // The field counts from zero, so 2 means X.509 version 3, the version that allows the
    // extension added below.
    X509_set_version(cert.get(), 2);
    // Every start makes a certificate with the same issuer name, so a random serial tells them
    // apart. The shift drops one bit to keep the number positive in a 32-bit long: 0xFFFFFFFF
    // becomes 0x7FFFFFFF.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(std::random_device{}() >> 1));
    // Valid from an hour ago, so a client whose clock runs slightly behind doesn't find it not yet
    // valid; it ends seven days (604800 seconds) from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("qvdesk-sim"), -1, -1, 0);
    // Issuer and subject are the same name, which is what makes the certificate self-signed.
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate stands as both issuer and subject in the context the extension is built
    // from.
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    // Clients match the host they dialled against this list rather than the common name, and an IP
    // address needs an IP entry, not a DNS one.
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name,
                                                  "IP:127.0.0.1,DNS:localhost")) {
        // X509_add_ext stores a copy, so the extension made here is still ours to free.
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers every field set above; a change after it
    // would make the certificate invalid.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
        return std::unexpected(std::string("cannot sign the TLS certificate"));

    // Runs a PEM writer against a memory BIO. The data pointer belongs to the BIO, so the text is
    // copied into a string before the BIO is freed on return.
    const auto to_pem = [](auto&& write) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        write(bio.get());
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<std::size_t>(size));
    };
    SelfSigned out;
    out.cert_pem = to_pem([&](BIO* bio) { PEM_write_bio_X509(bio, cert.get()); });
    out.key_pem = to_pem([&](BIO* bio) {
        PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return out;
}

// One io_context run by one thread, with the accept loop and each connection as coroutines on it.
// Other threads may use the public methods: port_ and certificate_ are written before the thread
// starts and only read afterwards, and requests() reads the log, which has its own lock.
class Server final : public DxtradeServer {
public:
    Server(json config, bool tls) : state_(std::move(config)), tls_(tls) {}

    // The thread has to be joined before the members go: it uses them, and destroying a joinable
    // std::thread ends the process.
    ~Server() override { stop(); }

    // Sets everything up in the caller's thread and starts the io thread last, so a failure comes
    // back as text with no thread running. The TLS context is filled before the accept loop
    // exists, because connections take their settings from it.
    std::expected<void, std::string> start(std::uint16_t port) {
        if (tls_) {
            auto made = make_self_signed();
            if (!made) return std::unexpected(made.error());
            certificate_ = made->cert_pem;
            boost::system::error_code ec;
            ssl_.use_certificate_chain(asio::buffer(made->cert_pem), ec);
            if (!ec) ssl_.use_private_key(asio::buffer(made->key_pem), asio::ssl::context::pem, ec);
            // Wipes this PEM copy of the key once the context has read it, and before ec is
            // checked, so that a failed setup wipes it too.
            OPENSSL_cleanse(made->key_pem.data(), made->key_pem.size());
            if (ec) return std::unexpected("TLS setup failed: " + ec.message());
        }
        boost::system::error_code ec;
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
        // Each step runs only while ec is still clear, so the message below reports the first step
        // that failed.
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(endpoint, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        // Not inherited by programs a test starts: they would hold the port (and connections).
        if (!ec) ::fcntl(acceptor_.native_handle(), F_SETFD, FD_CLOEXEC);
        if (ec) return std::unexpected(fmt::format("cannot listen on 127.0.0.1:{}: {}", port, ec.message()));
        // With port 0 the system picks a free port at bind, so the number is read back from the
        // socket; base_url() depends on it.
        port_ = acceptor_.local_endpoint().port();
        // The accept loop is queued before run() is called, because run() returns at once when the
        // context has no work. The pending accept then keeps the thread going.
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
        return {};
    }

    std::uint16_t port() const override { return port_; }
    std::string base_url() const override {
        return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port_);
    }
    std::string certificate_pem() const override { return certificate_; }
    json requests() const override { return state_.requests(); }

    void stop() override {
        // The exchange lets only the first call through, so an explicit stop() followed by the
        // destructor is fine. It must not be called on the io thread, which would then be joining
        // itself.
        if (stopped_.exchange(true)) return;
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }

private:
    // raw_headers: [name, value] pairs as they came on the wire, repeated names in place.
    void record_request(const Request& request, json raw_headers) {
        json entry = json::object();
        entry["kind"] = "request";
        entry["method"] = std::string(request.method_string());
        entry["target"] = std::string(request.target());
        entry["headers"] = std::move(raw_headers);
        entry["body"] = request.body();
        state_.record(std::move(entry));
    }

    // Reads one request and keeps its header lines in arrival order: Beast's parser groups
    // repeated names (a client's two Cookie lines), which would hide where each one came.
    template <class Stream>
    Task<bool> read_request(Stream& stream, beast::flat_buffer& buffer, Request& request,
                            json& raw_headers) {
        // Tested before each read while the end of the headers has not been found, so the buffer
        // can grow to this limit plus one read of 4096 bytes before the connection is given up.
        constexpr std::size_t k_max_header_bytes = 64 * 1024;
        boost::system::error_code ec;
        for (;;) {
            // Fetched again on each pass because prepare() may move the buffer's memory. The
            // search comes before any read, since an earlier read on a kept connection may already
            // have brought in this whole header.
            const auto data = buffer.data();
            const std::string_view text(static_cast<const char*>(data.data()), data.size());
            if (const auto end = text.find("\r\n\r\n"); end != std::string_view::npos) {
                raw_headers = header_lines(text.substr(0, end));
                break;
            }
            if (text.size() > k_max_header_bytes) co_return false;
            const std::size_t got = co_await stream.async_read_some(
                buffer.prepare(4096), asio::redirect_error(use_awaitable, ec));
            if (ec) co_return false;
            buffer.commit(got);
        }
        // The loop above only looked at the bytes and consumed none, so Beast parses the same
        // header from the buffer, reads the rest of the body from the stream and leaves any
        // following bytes in the buffer.
        co_await http::async_read(stream, buffer, request, asio::redirect_error(use_awaitable, ec));
        co_return !ec;
    }

    // Turns a header block into [name, value] pairs, one per line. "GET / HTTP/1.1", "Cookie:
    // a=1", "Cookie: b=2" gives [["Cookie","a=1"],["Cookie","b=2"]]. A block with only a request
    // line gives an empty array.
    static json header_lines(std::string_view head) {
        json out = json::array();
        const auto trim = [](std::string_view t) {
            while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
            while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
            return t;
        };
        std::size_t at = head.find("\r\n");  // past the request line
        // Here at stands on the line break before a header line, and the step of two moves past
        // it. The last line has no break after it, so end becomes npos, substr takes the rest and
        // the loop ends.
        while (at != std::string_view::npos) {
            at += 2;
            const auto end = head.find("\r\n", at);
            const std::string_view line = head.substr(at, end == std::string_view::npos ? end : end - at);
            if (const auto colon = line.find(':'); colon != std::string_view::npos)
                out.push_back(json::array({std::string(trim(line.substr(0, colon))),
                                           std::string(trim(line.substr(colon + 1)))}));
            at = end;
        }
        return out;
    }

    Task<> accept_loop() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(use_awaitable, ec));
            if (ec) {
                // An aborted accept ends the loop; after another error it goes on to the next
                // connection.
                if (ec == asio::error::operation_aborted) co_return;
                continue;
            }
            // Without this, small writes such as push messages could be held back to be joined
            // with later ones.
            socket.set_option(tcp::no_delay(true), ec);
            ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
            if (tls_) {
                // The handshake runs in the connection's own coroutine, so a slow client doesn't
                // hold up the accept loop.
                asio::co_spawn(io_, serve_tls(std::move(socket)), asio::detached);
            } else {
                asio::co_spawn(io_, serve(dxtrade::PlainStream(std::move(socket))), asio::detached);
            }
        }
    }

    Task<> serve_tls(tcp::socket socket) {
        dxtrade::TlsStream stream(beast::tcp_stream(std::move(socket)), ssl_);
        boost::system::error_code ec;
        co_await stream.async_handshake(asio::ssl::stream_base::server,
                                        asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;  // the client refused our certificate, as it should
        co_await serve(std::move(stream));
    }

    // The history answer's pushes, delayed on the io thread.
    dxtrade::Scheduler scheduler() {
        // The handler holds the shared pointer to its own timer. Without that the timer would be
        // destroyed when this function returns, which cancels the wait, and run would not be
        // called.
        return [this](std::chrono::milliseconds delay, std::function<void()> run) {
            auto timer = std::make_shared<asio::steady_timer>(io_, delay);
            timer->async_wait([timer, run = std::move(run)](const boost::system::error_code& ec) {
                if (!ec) run();
            });
        };
    }

    template <class Stream>
    Task<> serve(Stream stream) {
        // Lives as long as the connection, not the request: bytes read beyond one request are the
        // start of the next. The coroutine owns the stream, so each co_return below also closes
        // the connection, unless the stream was moved on.
        beast::flat_buffer buffer;
        int served = 0;  // requests answered on this connection
        for (;;) {
            Request request;
            boost::system::error_code ec;
            json raw_headers;
            if (!co_await read_request(stream, buffer, request, raw_headers)) co_return;
            const std::string_view path = dxtrade::path_of(dxtrade::sv(request.target()));
            // Logged before any fault is applied, so a request that is dropped or stalled still
            // shows up. Reading the log is left out, so polling it doesn't change it.
            if (path != "/__sim/requests") record_request(request, std::move(raw_headers));

            if (websocket::is_upgrade(request)) {
                if (path != "/client/connector") {
                    Response response{http::status::not_found, request.version()};
                    response.keep_alive(false);
                    response.prepare_payload();
                    co_await http::async_write(stream, response, asio::redirect_error(use_awaitable, ec));
                } else if (auto refusal = dxtrade::push_refusal(state_, request)) {
                    co_await http::async_write(stream, *refusal, asio::redirect_error(use_awaitable, ec));
                    state_.record_event("ws_declined", 0, {}, static_cast<int>(refusal->result_int()));
                } else {
                    // The stream is moved into the push socket, so nothing here may touch it
                    // afterwards. Either way an upgrade request is the last one this loop handles.
                    co_await dxtrade::serve_push_channel(
                        state_, io_, dxtrade::make_push_socket(std::move(stream)), std::move(request));
                }
                co_return;
            }

            const AnswerFault fault = dxtrade::answer_fault(state_, request);
            // With drop_reused the first request (served is 0) is answered as usual, and the
            // second, with served at 1, finds the connection closed without a reply.
            if (fault == AnswerFault::close || (fault == AnswerFault::drop_reused && served > 0)) co_return;
            if (fault == AnswerFault::stall) {
                co_await dxtrade::wait_for_close(stream);
                co_return;
            }
            // The answer is made before the cut fault is looked at, so whatever it changes in
            // state_ stands even when the cut path writes the response.
            Response response = dxtrade::answer(state_, request, scheduler());
            // Follows the client's wish to keep the connection or not, and prepare_payload then
            // sets the length that lets the client find where the answer ends.
            response.keep_alive(request.keep_alive());
            response.prepare_payload();
            if (fault == AnswerFault::cut) {
                co_await dxtrade::write_cut(stream, response);
                co_return;
            }
            co_await http::async_write(stream, response, asio::redirect_error(use_awaitable, ec));
            if (ec || !response.keep_alive()) co_return;
            ++served;
        }
    }

    // Declared before io_ and so destroyed after it: coroutines still suspended at shutdown are
    // destroyed with io_, and they use this state.
    dxtrade::PlatformState state_;
    bool tls_;

    asio::io_context io_;
    asio::ssl::context ssl_{asio::ssl::context::tls_server};
    tcp::acceptor acceptor_{io_};
    std::uint16_t port_ = 0;
    std::string certificate_;
    std::thread thread_;
    std::atomic<bool> stopped_{false};
};

}  // namespace

json demo_dxtrade() { return dxtrade::demo_platform(); }

// Picks the configuration, checks its keys, then starts the server. A dxtrade value that isn't an
// object, or an object without "accounts", means the demo data.
std::expected<std::unique_ptr<DxtradeServer>, std::string> start_dxtrade_server(
    const Scenario& scenario, DxtradeServerOptions options) {
    json config = scenario.dxtrade.is_object() && scenario.dxtrade.contains("accounts")
                      ? scenario.dxtrade
                      : demo_dxtrade();
    if (scenario.dxtrade.is_object() && !scenario.dxtrade.contains("accounts")) {
        // Faults and settings given without accounts apply to the demo data.
        for (const auto& [key, value] : scenario.dxtrade.items()) config[key] = value;
    }
    // Runs on the merged result, so a scenario's own keys are checked whether or not it brings
    // accounts.
    if (auto ok = dxtrade::check_platform_keys(config); !ok) return std::unexpected(ok.error());
    auto server = std::make_unique<Server>(std::move(config), options.tls);
    if (auto started = server->start(options.port); !started) return std::unexpected(started.error());
    return server;
}

}  // namespace qvdesk::sim
