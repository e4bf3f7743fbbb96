#pragma once
// The DXtrade backend as a loadable module: the HTTP and TLS stack (libcurl, OpenSSL) is mapped
// only by runs that open a DXtrade session, so an IBKR run or `--version` never pays for it.
// The CLI finds the module relative to its own executable and asks it for this table, which
// src/dxtrade/module.cpp fills; this header is all the two sides share.

#include <cstddef>
#include <cstring>

#include "qvdesk/core/broker.hpp"
#include "qvdesk/core/config.hpp"
#include "qvdesk/core/keyring.hpp"

namespace qvdesk::dxtrade {

struct ModuleEntry {
    // Module and program must come from the same build: records cross the boundary as they are.
    const char* abi;
    std::size_t config_size;
    std::size_t session_size;
    // The module holds its own copy of the core library: the program passes on what it set.
    void (*enable_progress_line)();
    // The DXtrade row of the front end's broker table: connect and the checks made before
    // connecting, all running the module's code.
    const BrokerBackend* backend;
    // connect with the given credentials instead of the keyring's (login confirms them first).
    Result<BrokerSession> (*connect_with)(const Config& config, const Secret& username,
                                          const Secret& password);
};

// True when the entry comes from a module of this very build with every function in place: the
// loader's one check, kept beside the table so that a new member is checked where it is added.
inline bool is_complete(const ModuleEntry& entry, const char* abi);

}  // namespace qvdesk::dxtrade

// The one symbol the module exports.
#define QVDESK_DXTRADE_MODULE_ENTRY "qvdesk_dxtrade_module_entry"
extern "C" const qvdesk::dxtrade::ModuleEntry* qvdesk_dxtrade_module_entry();

inline bool qvdesk::dxtrade::is_complete(const ModuleEntry& entry, const char* abi) {
    const BrokerBackend* backend = entry.backend;
    return entry.abi != nullptr && std::strcmp(entry.abi, abi) == 0 &&
           entry.config_size == sizeof(Config) && entry.session_size == sizeof(BrokerSession) &&
           entry.enable_progress_line != nullptr && entry.connect_with != nullptr &&
           backend != nullptr && backend->connect != nullptr && backend->check_order != nullptr &&
           backend->check_order_id != nullptr && backend->doctor != nullptr &&
           backend->check_base_url != nullptr;
}
