#include "qvdesk/ibkr/ibkr.hpp"

namespace qvdesk::ibkr {

Result<BrokerSession> connect(const Config&) {
    return std::unexpected(Error::config("the IBKR backend is not built yet"));
}

}  // namespace qvdesk::ibkr
