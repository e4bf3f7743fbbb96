// libFuzzer target: bytes as what a TWS server sends. The first byte picks the server version
// (100 + byte % 77, so every version the client speaks); the rest is the byte stream, fed to the
// frame reader in two pieces. The first frame is also read as the handshake answer (server
// version and connection time); every frame goes through the field splitter and the decoder of
// its message id, as the client's reader does.
// Checked beyond "no crash": a decoder fails only with DecodeError; the frame reader never
// hands out more bytes than it was fed, and stops only at an oversized length prefix.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ibkr/tws/decode.hpp"
#include "ibkr/tws/encode.hpp"
#include "ibkr/tws/fields.hpp"
#include "ibkr/tws/framing.hpp"
#include "ibkr/tws/message_ids.hpp"

namespace {

namespace tws = qvdesk::ibkr::tws;
namespace in = tws::msg::in;

// The handshake answer, "<version>\0<connection time>\0", read as the client reads it.
void read_handshake(const std::vector<std::string_view>& f) {
    if (f.size() != 2) return;
    (void)tws::parse_int(f[0]);
}

// One message, by id, through its decoder. Results are only read enough to keep them alive.
void decode(const std::vector<std::string_view>& f, int sv) {
    if (f.empty()) return;
    const auto id = tws::parse_int(f[0]);
    if (!id) return;
    try {
        switch (*id) {
            case in::err_msg: (void)tws::is_notice(tws::decode_err_msg(f, sv)); break;
            case in::next_valid_id: (void)tws::decode_next_valid_id(f); break;
            case in::managed_accts: (void)tws::decode_managed_accounts(f); break;
            case in::account_summary: (void)tws::decode_account_summary(f); break;
            case in::position: (void)tws::decode_position(f); break;
            case in::open_order: (void)tws::decode_open_order(f, sv); break;
            case in::order_status: (void)tws::decode_order_status(f, sv); break;
            case in::execution_data: (void)tws::decode_execution(f, sv); break;
            case in::commission_report: (void)tws::decode_commission_report(f); break;
            case in::pnl: (void)tws::decode_pnl(f, sv); break;
            case in::symbol_samples: (void)tws::decode_symbol_samples(f, sv); break;
            case in::contract_data: (void)tws::decode_contract_data(f, sv); break;
            case in::account_summary_end:
            case in::contract_data_end: (void)tws::decode_end_request_id(f); break;
            default: break;
        }
    } catch (const tws::DecodeError& e) {
        // The client writes this text into a diagnostic line.
        (void)std::string(e.what());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int sv = tws::k_min_server_version +
                   data[0] % (tws::k_max_server_version - tws::k_min_server_version + 1);
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

    tws::FrameReader reader;
    const std::size_t half = stream.size() / 2;
    std::size_t fed = 0;
    std::size_t taken = 0;
    bool first = true;
    for (const std::string_view piece : {stream.substr(0, half), stream.substr(half)}) {
        reader.feed(piece);
        fed += piece.size();
        for (;;) {
            auto next = reader.next();
            if (!next) return 0;  // an oversized length prefix ends the stream
            if (!*next) break;
            const std::string& payload = **next;
            taken += 4 + payload.size();
            if (taken > fed || reader.buffered() != fed - taken) __builtin_trap();
            const auto fields = tws::split_fields(payload);
            if (!fields) continue;
            if (first) read_handshake(*fields);
            first = false;
            decode(*fields, sv);
        }
    }
    return 0;
}
