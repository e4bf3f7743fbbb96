#pragma once
// The four plain-text reports, rendered from an AppState. Pure; they cannot fail.

#include <string>

#include "qvdesk/core/state.hpp"

namespace qvdesk::cli {

std::string render_status(const AppState& state);
std::string render_positions(const AppState& state);
std::string render_orders(const AppState& state);
std::string render_accounts(const AppState& state);

}  // namespace qvdesk::cli
