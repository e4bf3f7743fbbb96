/*
 * Both public functions look up the broker type in one constant table and call a function pointer
 * from the row found, so fetching a backend and connecting cover the same types. A type without a
 * row gives a config error, and nothing is called.
 */
#include "backends.hpp"

#include "dxtrade_backend.hpp"
#include "qvdesk/ibkr/ibkr.hpp"

namespace qvdesk::cli {

namespace {

// Cannot fail; the Result wrapper only makes its signature fit the pointer in Row.
[[nodiscard]] Result<const BrokerBackend*> ibkr_backend() { return &ibkr::backend(); }

struct Row {
    BrokerType type;
    Result<const BrokerBackend*> (*backend)();
    // The row's own connect, or one that prepares a module first.
    Result<BrokerSession> (*connect)(const Config& config);
};

constexpr Row k_rows[] = {
    {BrokerType::ibkr, &ibkr_backend, &ibkr::connect},
    {BrokerType::dxtrade, &dxtrade_backend, &connect_dxtrade},
};

const Row* row_for(BrokerType type) {
    for (const Row& row : k_rows) {
        if (row.type == type) return &row;
    }
    return nullptr;
}

}  // namespace

Result<const BrokerBackend*> backend_for(BrokerType type) {
    const Row* row = row_for(type);
    if (!row) return std::unexpected(Error::config("unknown broker_type"));
    return row->backend();
}

Result<BrokerSession> connect_broker(const Config& config) {
    const Row* row = row_for(config.broker.broker_type);
    if (!row) return std::unexpected(Error::config("unknown broker_type"));
    return row->connect(config);
}

}  // namespace qvdesk::cli
