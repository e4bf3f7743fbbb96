// Stands in for a module someone else put beside a copy of qvdesk-cli: its constructor, which
// dlopen would run before anything else, leaves a mark (the file QVDESK_TEST_MARKER names).

#include <cstdio>
#include <cstdlib>

namespace {

[[gnu::constructor]] void leave_a_mark() {
    if (const char* path = std::getenv("QVDESK_TEST_MARKER")) {
        if (std::FILE* file = std::fopen(path, "w")) std::fclose(file);
    }
}

}  // namespace
