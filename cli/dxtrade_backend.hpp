#pragma once
// The DXtrade backend, loaded from its module on first use.

#include <optional>
#include <string>
#include <string_view>

#include "qvdesk/core/broker.hpp"
#include "qvdesk/core/config.hpp"

namespace qvdesk::cli {

// Loads the module (once) and connects through it. A module that is missing or from another
// build fails as an IoError naming the file.
Result<BrokerSession> connect_dxtrade(const Config& config);

// The order body a DXtrade session would send, for a dry run. The handle must come from
// connect_dxtrade.
Result<std::string> dxtrade_order_payload(const BrokerHandle& handle, std::string_view symbol,
                                          std::string_view side, double quantity,
                                          std::string_view order_type,
                                          std::optional<double> limit_price,
                                          std::string_view time_in_force,
                                          std::optional<std::string_view> position_effect,
                                          std::optional<std::string_view> instrument_id);

}  // namespace qvdesk::cli
