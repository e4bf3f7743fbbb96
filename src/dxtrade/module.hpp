#pragma once
// The DXtrade backend as a loadable module: the HTTP and TLS stack (libcurl, OpenSSL) is mapped
// only by runs that open a DXtrade session, so an IBKR run or `--version` never pays for it.
// The CLI finds the module relative to its own executable and asks it for this table.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "qvdesk/core/broker.hpp"
#include "qvdesk/core/config.hpp"
#include "qvdesk/core/doctor.hpp"

namespace qvdesk::dxtrade {

struct ModuleEntry {
    // Module and program must come from the same build: records cross the boundary as they are.
    const char* abi;
    std::size_t config_size;
    std::size_t session_size;
    // The module holds its own copy of the core library: the program passes on what it set.
    void (*enable_progress_line)();
    Result<BrokerSession> (*connect)(const Config& config);
    // The body a DXtrade handle's place_order would send (a dry run shows it); the handle must
    // come from this module's connect.
    Result<std::string> (*order_payload)(const BrokerHandle& handle, std::string_view symbol,
                                         std::string_view side, double quantity,
                                         std::string_view order_type,
                                         std::optional<double> limit_price,
                                         std::string_view time_in_force,
                                         std::optional<std::string_view> position_effect,
                                         std::optional<std::string_view> instrument_id);
    // The checks of doctor that only this backend can make (dxtrade/doctor.hpp), each handed
    // to the sink as it is known.
    void (*doctor)(const Config& config, const CheckSink& sink);
};

}  // namespace qvdesk::dxtrade

// The one symbol the module exports.
#define QVDESK_DXTRADE_MODULE_ENTRY "qvdesk_dxtrade_module_entry"
extern "C" const qvdesk::dxtrade::ModuleEntry* qvdesk_dxtrade_module_entry();
