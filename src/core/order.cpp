/*
 * Passes when live use is allowed or the known account's paperMoney is true; a missing account or
 * an unset flag is refused.
 */
#include "qvdesk/core/order.hpp"

namespace qvdesk {

Status live_account_guard(bool allow_live, const std::optional<Account>& account) {
    if (allow_live) return {};
    if (!account) return std::unexpected(Error::live_account_guard("unknown", std::nullopt));
    if (account->paperMoney != true)
        return std::unexpected(Error::live_account_guard(account->id, account->paperMoney));
    return {};
}

}  // namespace qvdesk
