/*
 * Runs programs, and the running test itself, under unshare or with a changed environment, by
 * building argument lists for run_process. A rerun starts this same binary with a filter for the
 * current test and then checks the child's exit status, timeout flag and gtest summary.
 * namespace_problem is the probe that tells beforehand whether a set of flags works on this
 * machine.
 */
#include "support/namespaces.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace qvdesk::test {

namespace {

// run_process does not search PATH.
constexpr const char* k_unshare = "/usr/bin/unshare";

std::vector<std::string> joined(std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), std::make_move_iterator(tail.begin()),
                std::make_move_iterator(tail.end()));
    return head;
}

}  // namespace

const std::vector<std::string> k_private_keyring = {"--user", "--map-root-user"};

const std::string& namespace_problem(const std::vector<std::string>& flags) {
    static std::mutex mutex;
    static std::map<std::vector<std::string>, std::string> problems;
    // Held across the probe too, so threads asking for the same flags wait for one run instead of
    // starting several. The returned reference stays valid because entries are never erased and
    // map nodes do not move.
    const std::lock_guard lock(mutex);
    if (const auto known = problems.find(flags); known != problems.end()) return known->second;
    auto probe = run_process(k_unshare, joined(flags, {"true"}),
                             {.timeout = std::chrono::seconds(10)});
    std::string problem;
    if (probe.status != 0) {
        while (!probe.err.empty() && probe.err.back() == '\n') probe.err.pop_back();
        problem = fmt::format("unshare {} does not work here (status {}): {}", fmt::join(flags, " "),
                              probe.status, probe.err);
    }
    return problems.emplace(flags, std::move(problem)).first->second;
}

ProcessResult run_in_private_keyring(const std::string& program, std::vector<std::string> args,
                                     const ProcessOptions& options) {
    return run_process(k_unshare, joined(joined(k_private_keyring, {program}), std::move(args)),
                       options);
}

std::vector<std::string> private_keyring_command() { return joined({k_unshare}, k_private_keyring); }

std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Needs a running test: outside one, current_test_info() returns null.
std::string current_test_filter() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
}

namespace {

void expect_passed(const ProcessResult& child) {
    EXPECT_EQ(child.status, 0) << child.out << child.err;
    EXPECT_FALSE(child.timed_out);
    // A filter that matches nothing also exits with 0, and a skipped test is not counted as
    // passed, so the summary line must name one passed test.
    EXPECT_THAT(child.out, ::testing::HasSubstr("[  PASSED  ] 1 test")) << child.out << child.err;
}

}  // namespace

void rerun_current_test(const std::vector<std::string>& flags, const char* marker) {
    // The marker makes the child go on with the test body; without it the child would rerun itself
    // in turn.
    expect_passed(run_process(k_unshare, joined(flags, {self_path(), current_test_filter()}),
                              {.env = {{marker, "1"}}, .timeout = std::chrono::seconds(120)}));
}

void rerun_current_test_with_env(const std::map<std::string, std::string>& env,
                                 const std::vector<std::string>& unset) {
    expect_passed(run_process(
        self_path(), {current_test_filter()},
        {.env = env, .unset_env = unset, .timeout = std::chrono::seconds(120)}));
}

}  // namespace qvdesk::test
