#include "qvdesk/dxtrade/dxtrade.hpp"

namespace qvdesk::dxtrade {

Result<BrokerSession> connect(const Config&) {
    return std::unexpected(Error::config("the DXtrade backend is not built yet"));
}

}  // namespace qvdesk::dxtrade
