#include "qvdesk/core/types.hpp"

namespace qvdesk {

std::string epoch_ms_to_iso(std::int64_t) { return {}; }

Result<std::string> write_order_json(const Order&, int) { return std::string{}; }

}  // namespace qvdesk
