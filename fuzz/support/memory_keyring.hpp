#pragma once
// An in-memory secret store that the config target links in place of the kernel keyring
// (src/core/keyring.cpp), so that no fuzz input ever reaches the real one. Single-threaded.

#include <map>
#include <string>

namespace qvdesk::fuzz {

struct MemoryKeyring {
    std::map<std::string, std::string> entries;  // by account name
    std::string failing_account;                 // set_password for it fails; empty: none
};

MemoryKeyring& memory_keyring();

}  // namespace qvdesk::fuzz
