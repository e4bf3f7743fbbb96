// The DXtrade platform as qvdesk-cli sees it: one io_context thread running a coroutine per
// connection. All server state lives on that thread, so it needs no locks except for the
// request log, which other threads may read.
#include <utility>  // before asio: Boost 1.74's awaitable.hpp uses std::exchange unqualified

#include "sim/dxtrade_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace qvdesk::sim {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using asio::use_awaitable;

constexpr const char* k_session_cookie = "JSESSIONID";
constexpr const char* k_demo_json = R"json({
  "username": "demo",
  "password": "demo-pass",
  "current_account": "default:1102453",
  "accounts": [
    {"id": "default:1102453", "accountCode": "1102453", "paperMoney": true, "cashType": "MARGIN",
     "tradeAssetTypes": ["STOCK", "OPTION"], "currency": "USD",
     "metrics": {"equity": 104318.62, "cashWithoutLoan": 61947.85, "availableFunds": 88204.11,
                 "openPl": 1236.40, "initialMargin": 16114.51, "maintenanceMargin": 12085.88,
                 "netLiquidation": 104318.62, "stockBuyingPower": 176408.22},
     "positions": [
       {"uid": "pos-1", "accountId": "default:1102453",
        "positionKey": {"instrumentId": "3491", "positionCode": "P-AAPL-1"},
        "quantity": 120, "cost": 22716.0, "costBasis": 189.30, "time": 1765204800000},
       {"uid": "pos-2", "accountId": "default:1102453",
        "positionKey": {"instrumentId": "3510", "positionCode": "P-MSFT-1"},
        "quantity": 40, "cost": 16410.0, "costBasis": 410.25, "time": 1765291200000},
       {"uid": "pos-3", "accountId": "default:1102453",
        "positionKey": {"instrumentId": "4118", "positionCode": "P-TSLA-1"},
        "quantity": -15, "cost": -3672.75, "costBasis": 244.85, "time": 1765377600000}
     ],
     "orders": [
       {"orderId": "9001", "orderCode": "dx-9001", "type": "LIMIT", "status": "WORKING",
        "finalStatus": false, "quantity": 50, "timeInForce": "GTC", "instruments": {"NVDA": 4470},
        "legs": [{"instrument": "NVDA", "positionEffect": "OPENING", "price": 118.5, "quantity": 50}],
        "createdTime": 1765800000000},
       {"orderId": "9002", "orderCode": "dx-9002", "type": "STOP", "status": "WORKING",
        "finalStatus": false, "quantity": -40, "timeInForce": "DAY", "instruments": {"MSFT": 3510},
        "legs": [{"instrument": "MSFT", "positionEffect": "CLOSING", "price": 395.0, "quantity": 40}],
        "createdTime": 1765803600000}
     ]},
    {"id": "default:1102454", "accountCode": "1102454", "paperMoney": true, "cashType": "CASH",
     "tradeAssetTypes": ["STOCK"], "currency": "USD",
     "metrics": {"equity": 25000.0, "cashWithoutLoan": 25000.0, "availableFunds": 25000.0,
                 "openPl": 0.0, "initialMargin": 0.0},
     "positions": [], "orders": []}
  ],
  "instruments": [
    {"id": "3491", "symbol": "AAPL", "description": "Apple Inc.", "type": "STOCK", "currency": "USD",
     "precision": 2, "priceIncrement": 0.01, "lotSize": 1, "open": true},
    {"id": "3510", "symbol": "MSFT", "description": "Microsoft Corp.", "type": "STOCK",
     "currency": "USD", "precision": 2, "priceIncrement": 0.01, "lotSize": 1, "open": true},
    {"id": "4118", "symbol": "TSLA", "description": "Tesla, Inc.", "type": "STOCK", "currency": "USD",
     "precision": 2, "priceIncrement": 0.01, "lotSize": 1, "open": true},
    {"id": "4470", "symbol": "NVDA", "description": "NVIDIA Corp.", "type": "STOCK", "currency": "USD",
     "precision": 2, "priceIncrement": 0.01, "lotSize": 1, "open": true}
  ],
  "quotes": [
    {"symbol": "AAPL", "bid": 199.41, "ask": 199.45, "markPrice": 199.43},
    {"symbol": "MSFT", "bid": 447.10, "ask": 447.18, "markPrice": 447.14},
    {"symbol": "TSLA", "bid": 238.02, "ask": 238.09, "markPrice": 238.05},
    {"symbol": "NVDA", "bid": 121.77, "ask": 121.80, "markPrice": 121.78}
  ]
})json";

std::string_view sv(beast::string_view text) { return {text.data(), text.size()}; }

std::string random_hex(std::mt19937_64& rng, std::size_t digits) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < digits; ++i) out += hex[rng() % 16];
    return out;
}

std::string random_uuid(std::mt19937_64& rng) {
    return random_hex(rng, 8) + "-" + random_hex(rng, 4) + "-4" + random_hex(rng, 3) + "-a" +
           random_hex(rng, 3) + "-" + random_hex(rng, 12);
}

// The value of one cookie in a request's Cookie header(s), or empty.
std::string cookie_value(const http::request<http::string_body>& request, std::string_view name) {
    for (const auto& field : request) {
        if (field.name() != http::field::cookie) continue;
        std::string_view rest = sv(field.value());
        while (!rest.empty()) {
            const auto end = rest.find(';');
            std::string_view pair = rest.substr(0, end);
            while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
            const auto eq = pair.find('=');
            if (eq != std::string_view::npos && pair.substr(0, eq) == name)
                return std::string(pair.substr(eq + 1));
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    return {};
}

std::string query_value(std::string_view target, std::string_view name) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        const auto end = rest.find('&');
        const std::string_view pair = rest.substr(0, end);
        const auto eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
            std::string out;
            const std::string_view raw = pair.substr(eq + 1);
            for (std::size_t i = 0; i < raw.size(); ++i) {
                if (raw[i] == '%' && i + 2 < raw.size()) {
                    out += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
                    i += 2;
                } else {
                    out += raw[i] == '+' ? ' ' : raw[i];
                }
            }
            return out;
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return {};
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }


// A self-signed certificate for 127.0.0.1 and localhost, made fresh at every start.
struct SelfSigned {
    std::string cert_pem;
    std::string key_pem;
};

std::expected<SelfSigned, std::string> make_self_signed() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
    if (!key) return std::unexpected(std::string("cannot generate a TLS key"));
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(std::random_device{}() >> 1));
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("qvdesk-sim"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name,
                                                  "IP:127.0.0.1,DNS:localhost")) {
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
        return std::unexpected(std::string("cannot sign the TLS certificate"));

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

class Server final : public DxtradeServer {
public:
    Server(json config, bool tls) : config_(std::move(config)), tls_(tls), rng_(std::random_device{}()) {
        for (const auto& account : config_.value("accounts", json::array()))
            account_ids_.push_back(account_id_text(account.value("id", json())));
        default_account_ = config_.contains("current_account")
                               ? account_id_text(config_["current_account"])
                               : (account_ids_.empty() ? std::string() : account_ids_.front());
    }

    ~Server() override { stop(); }

    std::expected<void, std::string> start(std::uint16_t port) {
        if (tls_) {
            auto made = make_self_signed();
            if (!made) return std::unexpected(made.error());
            certificate_ = made->cert_pem;
            boost::system::error_code ec;
            ssl_.use_certificate_chain(asio::buffer(made->cert_pem), ec);
            if (!ec) ssl_.use_private_key(asio::buffer(made->key_pem), asio::ssl::context::pem, ec);
            OPENSSL_cleanse(made->key_pem.data(), made->key_pem.size());
            if (ec) return std::unexpected("TLS setup failed: " + ec.message());
        }
        boost::system::error_code ec;
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(endpoint, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        // Not inherited by programs a test starts: they would hold the port (and connections).
        if (!ec) ::fcntl(acceptor_.native_handle(), F_SETFD, FD_CLOEXEC);
        if (ec) return std::unexpected(fmt::format("cannot listen on 127.0.0.1:{}: {}", port, ec.message()));
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
        return {};
    }

    std::uint16_t port() const override { return port_; }
    std::string base_url() const override {
        return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port_);
    }
    std::string certificate_pem() const override { return certificate_; }
    json requests() const override {
        std::lock_guard lock(log_mutex_);
        return log_;
    }

    void stop() override {
        if (stopped_.exchange(true)) return;
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }

private:
    static std::string account_id_text(const json& id) {
        if (id.is_string()) return id.get<std::string>();
        if (id.is_null()) return {};
        return id.dump();
    }

    bool fault(const char* name) const {
        const json faults = config_.value("faults", json::object());
        const auto it = faults.find(name);
        return it != faults.end() && it->is_boolean() && it->get<bool>();
    }
    int fault_status(const char* name) const {
        const json faults = config_.value("faults", json::object());
        const auto it = faults.find(name);
        return it != faults.end() && it->is_number_integer() ? it->get<int>() : 0;
    }

    void record(json entry) {
        std::lock_guard lock(log_mutex_);
        log_.push_back(std::move(entry));
    }

    // Braced JSON lists stay out of coroutine bodies: g++ 12 rejects them there.
    void record_event(const char* kind, int connection, const std::string& account = {}, int status = 0) {
        json entry = {{"kind", kind}};
        if (connection != 0) entry["connection"] = connection;
        if (!account.empty()) entry["account"] = account;
        if (status != 0) entry["status"] = status;
        record(std::move(entry));
    }

    std::string quote_frame() { return framed({{"type", "QUOTE"}, {"body", next_quotes()}}); }

    // raw_headers: [name, value] pairs as they came on the wire, repeated names in place.
    void record_request(const http::request<http::string_body>& request, json raw_headers) {
        record({{"kind", "request"},
                {"method", std::string(request.method_string())},
                {"target", std::string(request.target())},
                {"headers", std::move(raw_headers)},
                {"body", request.body()}});
    }

    // Reads one request and keeps its header lines in arrival order: Beast's parser groups
    // repeated names (a client's two Cookie lines), which would hide where each one came.
    template <class Stream>
    asio::awaitable<bool> read_request(Stream& stream, beast::flat_buffer& buffer,
                                       http::request<http::string_body>& request,
                                       json& raw_headers) {
        constexpr std::size_t k_max_header_bytes = 64 * 1024;
        boost::system::error_code ec;
        for (;;) {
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
        co_await http::async_read(stream, buffer, request, asio::redirect_error(use_awaitable, ec));
        co_return !ec;
    }

    static json header_lines(std::string_view head) {
        json out = json::array();
        const auto trim = [](std::string_view t) {
            while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
            while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
            return t;
        };
        std::size_t at = head.find("\r\n");  // past the request line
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

    asio::awaitable<void> accept_loop() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(use_awaitable, ec));
            if (ec) {
                if (ec == asio::error::operation_aborted) co_return;
                continue;
            }
            socket.set_option(tcp::no_delay(true), ec);
            ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
            if (tls_) {
                asio::co_spawn(io_, serve_tls(std::move(socket)), asio::detached);
            } else {
                asio::co_spawn(io_, serve(beast::tcp_stream(std::move(socket))), asio::detached);
            }
        }
    }

    asio::awaitable<void> serve_tls(tcp::socket socket) {
        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), ssl_);
        boost::system::error_code ec;
        co_await stream.async_handshake(asio::ssl::stream_base::server,
                                        asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;  // the client refused our certificate, as it should
        co_await serve(std::move(stream));
    }

    template <class Stream>
    asio::awaitable<void> serve(Stream stream) {
        beast::flat_buffer buffer;
        int served = 0;  // requests answered on this connection
        for (;;) {
            http::request<http::string_body> request;
            boost::system::error_code ec;
            json raw_headers;
            if (!co_await read_request(stream, buffer, request, raw_headers)) co_return;
            const std::string_view path = path_of(sv(request.target()));
            if (path != "/__sim/requests") record_request(request, std::move(raw_headers));

            if (websocket::is_upgrade(request)) {
                if (path == "/client/connector") {
                    co_await push_channel(std::move(stream), std::move(request));
                } else {
                    http::response<http::string_body> response{http::status::not_found, request.version()};
                    response.keep_alive(false);
                    response.prepare_payload();
                    co_await http::async_write(stream, response, asio::redirect_error(use_awaitable, ec));
                }
                co_return;
            }

            // `answers.<endpoint>.fault`: how the connection fails this request.
            const std::string fault = answer_fault(request);
            if (fault == "close" || (fault == "drop_reused" && served > 0)) co_return;
            if (fault == "stall") {
                co_await wait_for_close(stream);
                co_return;
            }
            http::response<http::string_body> response = handle(request);
            response.keep_alive(request.keep_alive());
            response.prepare_payload();
            if (fault == "cut") {
                co_await write_cut(stream, response);
                co_return;
            }
            co_await http::async_write(stream, response, asio::redirect_error(use_awaitable, ec));
            if (ec || !response.keep_alive()) co_return;
            ++served;
        }
    }

    // Reads and drops whatever comes until the client closes the connection.
    template <class Stream>
    asio::awaitable<void> wait_for_close(Stream& stream) {
        char sink[4096];
        boost::system::error_code ec;
        while (!ec)
            co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
    }

    // The response's head as it would go out, then half of its body, then the end.
    template <class Stream>
    asio::awaitable<void> write_cut(Stream& stream, const http::response<http::string_body>& response) {
        std::string text = fmt::format("HTTP/1.1 {} {}\r\n", response.result_int(),
                                       std::string(response.reason()));
        for (const auto& field : response)
            text += fmt::format("{}: {}\r\n", std::string(field.name_string()), std::string(field.value()));
        text += "\r\n";
        text += response.body().substr(0, response.body().size() / 2);
        boost::system::error_code ec;
        co_await asio::async_write(stream, asio::buffer(text), asio::redirect_error(use_awaitable, ec));
    }

    http::response<http::string_body> reply(const http::request<http::string_body>& request,
                                            http::status status, std::string content_type,
                                            std::string body) {
        http::response<http::string_body> response{status, request.version()};
        response.set(http::field::server, "qvdesk-sim");
        response.set(http::field::content_type, content_type);
        response.body() = std::move(body);
        return response;
    }

    http::response<http::string_body> handle(const http::request<http::string_body>& request) {
        const std::string_view target = sv(request.target());
        const std::string_view path = path_of(target);
        if (request.method() == http::verb::get && path == "/__sim/requests")
            return reply(request, http::status::ok, "application/json",
                         requests().dump(-1, ' ', false, json::error_handler_t::replace));
        if (request.method() == http::verb::get && path == "/") return login_page(request);
        if (request.method() == http::verb::post && path == "/api/auth/login") return login(request);
        if (request.method() == http::verb::post && path == "/api/accounts/switch")
            return switch_account(request);
        if (auto answer = trading_endpoint(request)) return std::move(*answer);
        return reply(request, http::status::not_found, "application/json",
                     R"({"errorCode":"NOT_FOUND","description":"no such endpoint in qvdesk-sim"})");
    }

    http::response<http::string_body> login_page(const http::request<http::string_body>& request) {
        const std::string csrf = random_hex(rng_, 32);
        const std::string meta =
            fault("no_csrf") ? "" : fmt::format("  <meta name=\"csrf\" content=\"{}\">\n", csrf);
        auto response = reply(request, http::status::ok, "text/html; charset=UTF-8",
                              fmt::format("<!DOCTYPE html>\n<html>\n<head>\n"
                                          "  <meta charset=\"utf-8\">\n{}"
                                          "  <title>DXtrade | Sign in</title>\n</head>\n"
                                          "<body><div id=\"app\"></div></body>\n</html>\n",
                                          meta));
        response.insert(http::field::set_cookie,
                        fmt::format("DXVISITOR={}; Path=/; Max-Age=31536000; SameSite=Lax",
                                    random_hex(rng_, 16)));
        return response;
    }

    http::response<http::string_body> login(const http::request<http::string_body>& request) {
        json credentials = json::parse(request.body(), nullptr, false);
        const bool match = credentials.is_object() && !fault("login_refused") &&
                           credentials.value("username", json()) == config_.value("username", json("demo")) &&
                           credentials.value("password", json()) == config_.value("password", json("demo-pass"));
        if (!match) {
            const json refused = {{"loginInfoTO",
                                   {{"successful", false},
                                    {"errorCode", "INVALID_CREDENTIALS"},
                                    {"errorMessage", "Invalid username or password"}}}};
            return reply(request, http::status::ok, "application/json;charset=UTF-8", refused.dump());
        }
        const std::string session = random_hex(rng_, 32);
        sessions_[session] = default_account_;
        const json accepted = {{"loginInfoTO",
                                {{"successful", true},
                                 {"username", credentials["username"]},
                                 {"sessionTimeout", 1800}}}};
        auto response = reply(request, http::status::ok, "application/json;charset=UTF-8", accepted.dump());
        response.insert(http::field::set_cookie,
                        fmt::format("{}={}; Path=/; Secure; HttpOnly", k_session_cookie, session));
        response.insert(http::field::set_cookie, fmt::format("DXROUTE=node-{}; Path=/", rng_() % 4 + 1));
        return response;
    }

    http::response<http::string_body> switch_account(const http::request<http::string_body>& request) {
        const std::string account = query_value(sv(request.target()), "accountId");
        record({{"kind", "switch"}, {"account", account}});
        if (const int status = fault_status("switch_status")) {
            return reply(request, static_cast<http::status>(status), "application/json",
                         R"({"errorCode":"FORBIDDEN","description":"Account switch not allowed"})");
        }
        const auto session = sessions_.find(cookie_value(request, k_session_cookie));
        if (session == sessions_.end())
            return reply(request, http::status::unauthorized, "application/json",
                         R"({"errorCode":"UNAUTHORIZED","description":"No session"})");
        push_early_orders(session->first);
        if (std::find(account_ids_.begin(), account_ids_.end(), account) == account_ids_.end())
            return reply(request, http::status::not_found, "application/json",
                         R"({"errorCode":"NOT_FOUND","description":"Unknown account"})");
        // `switch_ignored`: the platform says yes and keeps the session where it was.
        if (!fault("switch_ignored")) session->second = account;
        auto response = reply(request, http::status::ok, "application/json", R"({"status":"OK"})");
        response.insert(http::field::set_cookie, fmt::format("DXACCOUNT={}; Path=/", account));
        return response;
    }

    // UTF-16 code units of UTF-8 text: the platform's Java strings count so.
    static std::size_t utf16_units(std::string_view text) {
        std::size_t units = 0;
        for (const char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
        }
        return units;
    }

    // One Atmosphere message with its length prefix (TrackMessageSize).
    static std::string framed(const json& message) {
        const std::string text = message.dump();
        return fmt::format("{}|{}", utf16_units(text), text);
    }

    // `split_messages`: a message goes out as two WebSocket messages, "<len>|" with the first
    // half of its text, then the rest; cut between characters, as the platform cuts a string.
    static std::vector<std::string> cut(std::string frame, bool split) {
        const std::size_t bar = frame.find('|');
        if (!split || bar == std::string::npos || frame.size() - bar < 4) return {std::move(frame)};
        std::size_t at = bar + 1 + (frame.size() - bar - 1) / 2;
        while (at < frame.size() && (static_cast<unsigned char>(frame[at]) & 0xC0) == 0x80) ++at;
        return {frame.substr(0, at), frame.substr(at)};
    }

    json account_messages(const std::string& account_id, bool with_accounts) const {
        json messages = json::array();
        const json accounts = config_.value("accounts", json::array());
        const json* current = nullptr;
        json available = json::array();
        for (const auto& account : accounts) {
            json plain = account;
            for (const char* key : {"metrics", "positions", "orders"}) plain.erase(key);
            available.push_back(plain);
            if (account_id_text(account.value("id", json())) == account_id) current = &account;
        }
        if (with_accounts) {
            json current_plain = json();
            if (current != nullptr) {
                current_plain = *current;
                for (const char* key : {"metrics", "positions", "orders"}) current_plain.erase(key);
            }
            messages.push_back({{"type", "ACCOUNTS"},
                                {"body", {{"currentAccount", current_plain},
                                          {"availableAccounts", available}}}});
        }
        if (current == nullptr) return messages;
        const json id = current->value("id", json());
        if (current->contains("metrics"))
            messages.push_back({{"type", "ACCOUNT_METRICS"}, {"accountId", id},
                                {"body", {{"allMetrics", (*current)["metrics"]}}}});
        messages.push_back({{"type", "INSTRUMENTS"}, {"body", config_.value("instruments", json::array())}});
        messages.push_back({{"type", "POSITIONS"}, {"accountId", id},
                            {"body", current->value("positions", json::array())}});
        messages.push_back({{"type", "ORDERS"}, {"accountId", id},
                            {"body", current->value("orders", json::array())}});
        return messages;
    }

    json next_quotes() {
        json quotes = config_.value("quotes", json::array());
        std::uniform_int_distribution<int> ticks(-3, 3);
        for (auto& quote : quotes) {
            const double step = ticks(rng_) * 0.01;
            for (const char* key : {"bid", "ask", "markPrice"})
                if (quote.contains(key) && quote[key].is_number())
                    quote[key] = std::round((quote[key].get<double>() + step) * 100.0) / 100.0;
            quote["date"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        }
        return quotes;
    }

    template <class Stream>
    asio::awaitable<void> push_channel(Stream stream, http::request<http::string_body> request) {
        boost::system::error_code ec;
        const int declined = fault_status("upgrade_status");
        const auto session = sessions_.find(cookie_value(request, k_session_cookie));
        if (declined != 0 || session == sessions_.end()) {
            http::response<http::string_body> response{
                static_cast<http::status>(declined != 0 ? declined : 403), request.version()};
            response.set(http::field::content_type, "text/plain");
            response.body() = "Forbidden";
            response.keep_alive(false);
            response.prepare_payload();
            co_await http::async_write(stream, response, asio::redirect_error(use_awaitable, ec));
            record_event("ws_declined", 0, {}, static_cast<int>(response.result_int()));
            co_return;
        }
        const std::string account = session->second;
        const int connection = ++ws_connections_;

        auto ws = std::make_shared<websocket::stream<Stream>>(std::move(stream));
        ws->set_option(websocket::stream_base::decorator(
            [](websocket::response_type& r) { r.set(http::field::server, "qvdesk-sim"); }));
        co_await ws->async_accept(request, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        record_event("ws_open", connection, account);

        // The reader notices the client's close frame while the writer sleeps between pushes.
        // A channel that is to fall silent never reads, so that pings go unanswered too.
        auto done = std::make_shared<bool>(false);
        auto timer = std::make_shared<asio::steady_timer>(io_);
        const auto channel = open_channel(session->first, account, connection, done, timer);
        if (!fault("silent_after_collection")) {
            asio::co_spawn(
                io_,
                [this, ws, done, timer, connection]() -> asio::awaitable<void> {
                    beast::flat_buffer in;
                    boost::system::error_code read_ec;
                    for (;;) {
                        co_await ws->async_read(in, asio::redirect_error(use_awaitable, read_ec));
                        if (read_ec) break;
                        in.clear();
                    }
                    if (!*done) {
                        record_event(read_ec == websocket::error::closed ? "ws_closed_by_client"
                                                                         : "ws_dropped",
                                     connection);
                    }
                    *done = true;
                    timer->cancel();
                },
                asio::detached);
        }

        const bool split = config_.value("split_messages", false);
        const auto send = [&](std::string text) -> asio::awaitable<bool> {
            for (std::string& part : cut(std::move(text), split)) {
                if (*done) co_return false;
                boost::system::error_code write_ec;
                co_await ws->async_write(asio::buffer(part),
                                         asio::redirect_error(use_awaitable, write_ec));
                if (write_ec) co_return false;
            }
            co_return !*done;
        };
        const auto pause = [&](int ms) -> asio::awaitable<bool> {
            if (*done) co_return false;
            timer->expires_after(std::chrono::milliseconds(ms));
            boost::system::error_code wait_ec;
            co_await timer->async_wait(asio::redirect_error(use_awaitable, wait_ec));
            co_return !*done;
        };

        const std::string tracking = config_.value("tracking_id", random_uuid(rng_));
        const std::string phase = config_.value("tracking_id_phase", "first");
        const std::string tracking_piece = fmt::format("{}|{}|", tracking.size(), tracking);
        json messages = account_messages(account, !fault("no_accounts"));

        // The platform opens with the tracking id and the account list in one frame.
        std::string first = phase == "first" ? tracking_piece : "";
        std::size_t next = 0;
        if (!messages.empty() && messages[0].value("type", "") == "ACCOUNTS") first += framed(messages[next++]);
        bool alive = first.empty() || co_await send(first);
        if (alive && phase == "late") alive = co_await pause(200) && co_await send(tracking_piece);
        for (; alive && next < messages.size(); ++next) {
            if (fault("close_during_collection") && next >= 2) {
                record_event("ws_server_close", connection);
                *done = true;
                co_await ws->async_close(websocket::close_code::going_away,
                                         asio::redirect_error(use_awaitable, ec));
                co_return;
            }
            alive = co_await send(framed(messages[next]));
        }

        if (alive && fault("oversized_message")) {
            // One message past the client's 64 MiB limit, as a single frame.
            record_event("ws_oversized", connection);
            std::string big = R"({"type":"QUOTE","body":[],"pad":")";
            big.append(64u * 1024 * 1024 + 1 - big.size() - 2, 'x');
            big += "\"}";
            alive = co_await send(big);
        }
        if (alive && fault("silent_after_collection")) {
            // The TCP connection stays open, and nothing comes: no heartbeat, no pong.
            record_event("ws_silent", connection);
            while (!*done) {
                timer->expires_after(std::chrono::hours(1));
                boost::system::error_code wait_ec;
                co_await timer->async_wait(asio::redirect_error(use_awaitable, wait_ec));
            }
            co_return;
        }

        const int heartbeat_ms = config_.value("heartbeat_ms", 1000);
        const int quote_every = config_.value("quote_interval_ms", 2000);
        const int orders_every = config_.value("orders_interval_ms", 0);
        int since_quote = 0;
        int since_orders = 0;
        while (alive) {
            // Pushes caused by REST requests go first; enqueuing them cuts the pause short.
            if (!channel->outbox.empty()) {
                std::string frame = std::move(channel->outbox.front());
                channel->outbox.pop_front();
                alive = co_await send(std::move(frame));
                continue;
            }
            if (channel->close_requested) {
                record_event("ws_server_close", connection);
                *done = true;
                co_await ws->async_close(websocket::close_code::going_away,
                                         asio::redirect_error(use_awaitable, ec));
                co_return;
            }
            alive = co_await pause(heartbeat_ms);
            if (!alive) break;
            if (!channel->outbox.empty() || channel->close_requested) continue;
            since_quote += heartbeat_ms;
            since_orders += heartbeat_ms;
            if (orders_every > 0 && since_orders >= orders_every) {
                since_orders = 0;
                alive = co_await send(framed(orders_message(
                    account, account_object(account).value("orders", json::array()))));
                if (!alive) break;
            }
            if (quote_every > 0 && since_quote >= quote_every && config_.contains("quotes")) {
                since_quote = 0;
                alive = co_await send(quote_frame());
            } else {
                alive = co_await send(" ");  // Atmosphere heartbeat
            }
        }
        *done = true;
        timer->cancel();
    }

    // ---- Trading and lookup endpoints, and the pushes they cause ----

    // An open push channel that REST answers can push into (io thread only).
    struct Channel {
        std::string session;
        std::string account;
        int connection = 0;
        std::shared_ptr<bool> done;
        std::shared_ptr<asio::steady_timer> timer;  // the writer's pause; cancelling wakes it
        std::deque<std::string> outbox;
        bool close_requested = false;
    };

    std::shared_ptr<Channel> open_channel(std::string session, std::string account, int connection,
                                          std::shared_ptr<bool> done,
                                          std::shared_ptr<asio::steady_timer> timer) {
        auto channel = std::make_shared<Channel>();
        channel->session = std::move(session);
        channel->account = std::move(account);
        channel->connection = connection;
        channel->done = std::move(done);
        channel->timer = std::move(timer);
        channels_.push_back(channel);
        return channel;
    }

    std::vector<std::shared_ptr<Channel>> live_channels(const std::string& session) {
        std::erase_if(channels_, [](const std::weak_ptr<Channel>& c) { return c.expired(); });
        std::vector<std::shared_ptr<Channel>> out;
        for (const auto& weak : channels_) {
            auto channel = weak.lock();
            if (channel && channel->session == session && !*channel->done) out.push_back(channel);
        }
        return out;
    }

    // The account's JSON object, or null.
    json account_object(const std::string& account) const {
        for (const auto& a : config_.value("accounts", json::array()))
            if (account_id_text(a.value("id", json())) == account) return a;
        return json();
    }

    json orders_message(const std::string& account, const json& orders) const {
        json message = json::object();
        message["type"] = "ORDERS";
        message["accountId"] = account_object(account).value("id", json(account));
        message["body"] = orders;
        return message;
    }

    static void wake(Channel& channel) { channel.timer->cancel(); }

    // `history.early_orders`: one ORDERS message on the session's open channels when the account
    // switch arrives, which a client sends after its initial collection.
    void push_early_orders(const std::string& session) {
        const json history = config_.value("history", json::object());
        if (!history.contains("early_orders")) return;
        for (const auto& channel : live_channels(session)) {
            channel->outbox.push_back(framed(orders_message(channel->account, history["early_orders"])));
            wake(*channel);
        }
    }

    // The answer to a history request: after `delay_ms`, an ORDERS message (`orders`, default
    // the account's orders), then `messages` as they stand, then a close when `close` is set.
    void push_history(const std::string& session) {
        const json history = config_.value("history", json::object());
        const auto deliver = [this, session, history] {
            for (const auto& channel : live_channels(session)) {
                const json orders = history.contains("orders") && !history["orders"].is_null()
                                        ? history["orders"]
                                        : account_object(channel->account).value("orders", json::array());
                channel->outbox.push_back(framed(orders_message(channel->account, orders)));
                for (const auto& message : history.value("messages", json::array()))
                    channel->outbox.push_back(framed(message));
                if (history.value("close", false)) channel->close_requested = true;
                wake(*channel);
            }
        };
        const int delay_ms = history.value("delay_ms", 50);
        if (delay_ms <= 0) {
            deliver();
            return;
        }
        auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(delay_ms));
        timer->async_wait([timer, deliver](const boost::system::error_code& ec) {
            if (!ec) deliver();
        });
    }

    static bool iequals_text(std::string_view a, std::string_view b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
                   return std::tolower(x) == std::tolower(y);
               });
    }

    static bool icontains(std::string_view text, std::string_view part) {
        if (part.size() > text.size()) return false;
        for (std::size_t i = 0; i + part.size() <= text.size(); ++i)
            if (iequals_text(text.substr(i, part.size()), part)) return true;
        return false;
    }

    // Instruments whose symbol starts with the text or whose description holds it.
    json suggestions(const std::string& text) const {
        json suggests = json::array();
        for (const auto& instrument : config_.value("instruments", json::array())) {
            const std::string symbol = instrument.value("symbol", "");
            const std::string description =
                instrument.contains("description") && instrument["description"].is_string()
                    ? instrument["description"].get<std::string>()
                    : std::string();
            if (!(symbol.size() >= text.size() && iequals_text(symbol.substr(0, text.size()), text)) &&
                !icontains(description, text))
                continue;
            json suggest = json::object();
            suggest["id"] = instrument.value("id", json());
            suggest["name"] = instrument.value("symbol", json());
            suggest["description"] = instrument.value("description", json());
            suggest["type"] = instrument.value("type", json());
            suggests.push_back(std::move(suggest));
        }
        json out = json::object();
        out["suggests"] = std::move(suggests);
        return out;
    }

    // The request id of a JSON body, or null.
    static json request_id_of(const std::string& body) {
        const json parsed = json::parse(body, nullptr, false);
        return parsed.is_object() ? parsed.value("requestId", json()) : json();
    }

    struct Answer {
        int status = 200;
        std::string body;
    };

    Answer computed_answer(std::string_view name, const http::request<http::string_body>& request,
                           const std::string& account) {
        const std::string_view target = sv(request.target());
        json body = json::object();
        if (name == "precheck") {
            body["allMetrics"] = account_object(account).value("metrics", json::object());
        } else if (name == "order") {
            body["orderId"] = std::to_string(++orders_placed_ + 700000);
            body["requestId"] = request_id_of(request.body());
        } else if (name == "cancel") {
            body["orderChainId"] = query_value(target, "orderChainId");
            body["status"] = "OK";
        } else if (name == "close") {
            body["requestId"] = request_id_of(request.body());
            body["status"] = "OK";
        } else if (name == "suggest") {
            body = suggestions(query_value(target, "text"));
        } else if (name == "instrument") {
            const std::string symbol = query_value(target, "symbol");
            for (const auto& instrument : config_.value("instruments", json::array()))
                if (iequals_text(instrument.value("symbol", ""), symbol)) return {200, instrument.dump()};
            return {404, R"({"errorCode":"NOT_FOUND","description":"Unknown instrument"})"};
        } else {
            body["status"] = "OK";
        }
        return {200, body.dump()};
    }

    // The trading and lookup endpoints: an answer from the scenario (`answers.<name>` replaces
    // the computed status and/or body), 401 without a session; nothing for other paths.
    // The name of a trading or lookup endpoint in `answers`; empty for other requests.
    static std::string_view endpoint_name(const http::request<http::string_body>& request) {
        const std::string_view path = path_of(sv(request.target()));
        const http::verb method = request.method();
        if (method == http::verb::post && path == "/api/prospectiveMetrics/orders/single") return "precheck";
        if (method == http::verb::post && path == "/api/orders/single") return "order";
        if (method == http::verb::delete_ && path == "/api/orders/cancel") return "cancel";
        if (method == http::verb::post && path == "/api/positions/close") return "close";
        if (method == http::verb::get && path == "/api/suggest") return "suggest";
        if (method == http::verb::get && path == "/api/instruments/info") return "instrument";
        if (method == http::verb::put && path == "/api/instruments/subscribeInstrumentSymbols") return "subscribe_instruments";
        if (method == http::verb::put && path == "/api/marketdata") return "marketdata";
        if (method == http::verb::post && path == "/api/orders/historyToOrders") return "history";
        return {};
    }

    // The scenario's answer settings for the request's endpoint, or an empty object.
    json answer_settings(const http::request<http::string_body>& request) const {
        const std::string_view name = endpoint_name(request);
        const json answers = config_.value("answers", json::object());
        const auto set = name.empty() ? answers.end() : answers.find(std::string(name));
        return set == answers.end() ? json::object() : *set;
    }

    std::string answer_fault(const http::request<http::string_body>& request) const {
        return answer_settings(request).value("fault", "");
    }

    std::optional<http::response<http::string_body>> trading_endpoint(
        const http::request<http::string_body>& request) {
        const std::string_view name = endpoint_name(request);
        if (name.empty()) return std::nullopt;

        const auto session = sessions_.find(cookie_value(request, k_session_cookie));
        if (session == sessions_.end())
            return reply(request, http::status::unauthorized, "application/json",
                         R"({"errorCode":"UNAUTHORIZED","description":"No session"})");
        Answer answer = computed_answer(name, request, session->second);
        const json set = answer_settings(request);
        if (set.contains("status")) answer.status = set["status"].get<int>();
        if (set.contains("body"))
            answer.body = set["body"].is_string() ? set["body"].get<std::string>() : set["body"].dump();
        if (name == "history" && answer.status < 400) push_history(session->first);
        auto response = reply(request, static_cast<http::status>(answer.status),
                              "application/json;charset=UTF-8", std::move(answer.body));
        const json headers = set.value("headers", json::object());
        for (const auto& [header, value] : headers.items()) response.set(header, value.get<std::string>());
        return response;
    }

    json config_;
    bool tls_;
    std::mt19937_64 rng_;
    std::vector<std::string> account_ids_;
    std::string default_account_;
    std::map<std::string, std::string> sessions_;  // session cookie -> current account
    int ws_connections_ = 0;
    std::vector<std::weak_ptr<Channel>> channels_;  // open push channels, for REST-caused pushes
    std::int64_t orders_placed_ = 0;

    asio::io_context io_;
    asio::ssl::context ssl_{asio::ssl::context::tls_server};
    tcp::acceptor acceptor_{io_};
    std::uint16_t port_ = 0;
    std::string certificate_;
    std::thread thread_;
    std::atomic<bool> stopped_{false};

    mutable std::mutex log_mutex_;
    json log_ = json::array();
};

// The keys the trading endpoints read, checked once at start so a bad scenario fails loudly
// instead of inside the server.
std::expected<void, std::string> check_trading_keys(const json& config) {
    const auto bad = [](const std::string& where, const std::string& what) {
        return std::unexpected(fmt::format("dxtrade.{}: {}", where, what));
    };
    if (const auto it = config.find("answers"); it != config.end()) {
        if (!it->is_object()) return bad("answers", "must be an object");
        static const std::vector<std::string> names = {
            "precheck", "order", "cancel", "close", "suggest", "instrument",
            "subscribe_instruments", "marketdata", "history"};
        for (const auto& [name, answer] : it->items()) {
            const std::string where = "answers." + name;
            if (std::find(names.begin(), names.end(), name) == names.end())
                return bad(where, "unknown endpoint (expected precheck, order, cancel, close, "
                                  "suggest, instrument, subscribe_instruments, marketdata or history)");
            if (!answer.is_object()) return bad(where, "must be an object");
            if (answer.contains("status")) {
                const json& status = answer["status"];
                if (!status.is_number_integer() || status.get<std::int64_t>() < 100 ||
                    status.get<std::int64_t>() > 599)
                    return bad(where + ".status", "must be an integer from 100 to 599");
            }
            if (answer.contains("headers")) {
                const json& headers = answer["headers"];
                if (!headers.is_object()) return bad(where + ".headers", "must be an object");
                for (const auto& [header, value] : headers.items())
                    if (!value.is_string() || header.empty())
                        return bad(where + ".headers." + header, "must be a string");
            }
            if (answer.contains("fault")) {
                static const std::vector<std::string> faults = {"close", "stall", "cut",
                                                                "drop_reused"};
                const json& fault = answer["fault"];
                if (!fault.is_string() ||
                    std::find(faults.begin(), faults.end(), fault.get<std::string>()) == faults.end())
                    return bad(where + ".fault", "must be close, stall, cut or drop_reused");
            }
        }
    }
    if (const auto it = config.find("history"); it != config.end()) {
        if (!it->is_object()) return bad("history", "must be an object");
        for (const char* key : {"orders", "early_orders", "messages"}) {
            if (it->contains(key) && !(*it)[key].is_array() && !(*it)[key].is_null())
                return bad(fmt::format("history.{}", key), "must be an array");
        }
        for (const auto& message : it->value("messages", json::array()))
            if (!message.is_object()) return bad("history.messages", "must hold objects");
        if (it->contains("delay_ms") && !(*it)["delay_ms"].is_number_integer())
            return bad("history.delay_ms", "must be an integer");
        if (it->contains("close") && !(*it)["close"].is_boolean())
            return bad("history.close", "must be true or false");
    }
    return {};
}

}  // namespace

json demo_dxtrade() { return json::parse(k_demo_json); }

std::expected<std::unique_ptr<DxtradeServer>, std::string> start_dxtrade_server(
    const Scenario& scenario, DxtradeServerOptions options) {
    json config = scenario.dxtrade.is_object() && scenario.dxtrade.contains("accounts")
                      ? scenario.dxtrade
                      : demo_dxtrade();
    if (scenario.dxtrade.is_object() && !scenario.dxtrade.contains("accounts")) {
        // Faults and settings given without accounts apply to the demo data.
        for (const auto& [key, value] : scenario.dxtrade.items()) config[key] = value;
    }
    if (auto ok = check_trading_keys(config); !ok) return std::unexpected(ok.error());
    auto server = std::make_unique<Server>(std::move(config), options.tls);
    if (auto started = server->start(options.port); !started) return std::unexpected(started.error());
    return server;
}

}  // namespace qvdesk::sim
