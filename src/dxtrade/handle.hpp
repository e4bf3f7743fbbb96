#pragma once
// The DXtrade session handle: the web session of connect (base URL, CSRF token, tracking id,
// HTTP client, cookie jar, account) and the BrokerHandle operations on it. connect builds it
// (dxtrade.cpp); the REST operations live in requests.cpp. Tests build one on a session of
// their own.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvdesk/core/broker.hpp"
#include "dxtrade/auth.hpp"
#include "dxtrade/net/http.hpp"

namespace qvdesk::dxtrade {

// Thread-safe: the jar and the account id have their own locks, never held together and never
// during an HTTP exchange, except that switch_account holds the jar for its whole request.
class DxTradeHandle final : public BrokerHandle {
public:
    DxTradeHandle(std::string base_url, std::string csrf_token, std::string tracking_id,
                  std::unique_ptr<HttpClient> client, CookieJar cookies,
                  std::optional<std::string> account_id);

    // The 16 authenticated headers, with the jar's content of this moment.
    HeaderList auth_headers() const;

    // POST pre-check, then POST order to ticket.account. The five "[order]" lines go to
    // stderr on every call; a failed pre-check never stops the order. The order, the cancel
    // and the close each go out once, on a connection of their own, and are never redirected:
    // an Error means refused or never sent (HttpError for no connection, a redirect or a status
    // of 400 and above; JsonError for a text that is not valid UTF-8; IoError when no request
    // id can be made); SendOutcome::unknown means it may have been carried out without a
    // readable answer (none within the no-progress limit, the connection closed, an answer cut
    // short or not a JSON object); done carries the answer's body as it came.
    [[nodiscard]] Result<SendOutcome> place_order(const OrderTicket& ticket) override;
    // The body place_order would send now, with a fresh request id; nothing is sent and
    // nothing written. Errors as place_order's before sending.
    [[nodiscard]] Result<std::string> preview_order(const OrderTicket& ticket) const override;
    // DELETE of the order chain for account_id; outcomes as place_order's, with the chain id.
    [[nodiscard]] Result<SendOutcome> cancel_order(std::string_view account_id,
                                                   std::string_view order_id) override;
    // POST of the close body for account_id (left out when empty); outcomes as place_order's.
    [[nodiscard]] Result<SendOutcome> close_position(std::string_view account_id,
                                                     std::string_view position_code,
                                                     std::string_view symbol) override;
    // GET of the suggestions. HttpError on failure; IoError "Failed to read JSON: {}" when the
    // answer is no suggest answer.
    [[nodiscard]] Result<std::vector<SymbolSuggest>> search_symbol(std::string_view query) override;
    // GET of one instrument. HttpError on failure; IoError "Failed to read JSON: {}" when the
    // answer is no instrument (a repeated key included).
    [[nodiscard]] Result<Instrument> get_instrument_info(std::string_view symbol) override;
    // The two subscription PUTs; succeeds whatever they got (debug lines say it).
    [[nodiscard]] Status subscribe_quotes(const std::vector<std::string>& symbols) override;
    // POST of the history request; the orders come over the push channel. HttpError on a
    // transport failure or a status of 400 and above.
    [[nodiscard]] Status request_order_history(std::int64_t from_ms, std::int64_t to_ms) override;
    // Holds the jar for the whole request so concurrent requests wait for the new cookies;
    // the account lock is taken only after the jar lock is released.
    [[nodiscard]] Status switch_account(std::string_view account_id) override;

    std::string broker_name() const override { return "dxtrade"; }

private:
    std::optional<std::string> current_account() const;
    [[nodiscard]] Result<std::string> order_payload(const OrderTicket& ticket) const;

    const std::string base_url_;
    const std::string csrf_token_;
    const std::string tracking_id_;
    std::unique_ptr<HttpClient> client_;
    mutable std::mutex cookies_mutex_;
    CookieJar cookies_;
    mutable std::mutex account_mutex_;
    std::optional<std::string> account_id_;
};

}  // namespace qvdesk::dxtrade
