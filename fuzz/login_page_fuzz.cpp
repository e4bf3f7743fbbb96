// libFuzzer target: bytes as an HTTP answer of the login exchange (status line, header lines,
// a blank line, the body), read as the session reads one: header lines one by one into the
// header block (as curl hands them over), the set-cookie headers merged into the cookie jar,
// the CSRF token scraped from the body.
// Checked beyond "no crash": the jar's Cookie text reads back as the jar; names and values
// carry no ";" and no surrounding white space; a token holds no quote.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "dxtrade/auth.hpp"
#include "dxtrade/net/http.hpp"

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool trimmed(std::string_view text) {
    return text.empty() || (!is_blank(text.front()) && !is_blank(text.back()));
}

void check_jar(const qvdesk::dxtrade::CookieJar& jar) {
    std::map<std::string, std::string> read_back;
    const std::string header = jar.to_header_string();
    std::string_view rest = header;
    while (!rest.empty()) {
        const auto end = rest.find("; ");
        const std::string_view pair = rest.substr(0, end);
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos) __builtin_trap();
        read_back.emplace(std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1)));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    }
    if (read_back != jar.entries()) __builtin_trap();
    for (const auto& [name, value] : jar.entries()) {
        if (name.find_first_of(";=") != std::string::npos || value.find(';') != std::string::npos)
            __builtin_trap();
        if (!trimmed(name) || !trimmed(value)) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    qvdesk::dxtrade::HeaderBlock block;
    std::string_view body;
    while (!input.empty()) {
        const auto end = input.find('\n');
        const std::string_view line =
            input.substr(0, end == std::string_view::npos ? input.size() : end + 1);
        input.remove_prefix(line.size());
        block.take_line(line);
        if (block.done) {
            body = input;
            break;
        }
    }

    qvdesk::dxtrade::HttpResponse response;
    response.status = block.code;
    response.headers = std::move(block.headers);
    response.body = std::string(body);
    qvdesk::dxtrade::CookieJar jar;
    jar.merge_from_response(response);
    check_jar(jar);

    const std::string token = qvdesk::dxtrade::scrape_csrf(response.body);
    if (token.find('"') != std::string::npos) __builtin_trap();
    return 0;
}
