// A scripted System for tests: facts come from fields, folder creation is
// recorded (and really done when `real_folders` is set).
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform.hpp"

namespace tivax::testing {

// Each override answers from the public fields below, and most record their calls in vectors for
// the test to inspect afterwards; tests set the fields before running the code under test.
class FakeSystem : public platform::System {
public:
    std::string name = "Linux";
    std::map<std::string, std::string> env;
    std::string home = "/home/me";
    std::string resources = "/opt/tivax";
    // When false, create_folders only records the path, so nothing needs to exist on disk.
    bool real_folders = false;
    // The paths given to create_folders in call order; a real creation that throws records
    // nothing.
    std::vector<std::string> created;
    // process_ids lists these ids in order, and read_process_name answers from the paired name.
    std::vector<std::pair<platform::ProcessId, platform::ProcessName>> processes;
    // A listed process missing here started at time 0.
    std::map<platform::ProcessId, platform::ProcessStart> starts;
    // Returned by current_process_id, and treated as listed by the user and file readers even when
    // absent from processes.
    platform::ProcessId self = 1;
    // Who runs each process; a listed process (or `self`) missing here is
    // run by `user`.
    std::string user = "1000";
    std::map<platform::ProcessId, platform::ProcessUser> users;
    // Which file each process runs; a listed process (or `self`) missing
    // here runs a file of its own.
    std::map<platform::ProcessId, platform::ProcessFile> files;
    // Makes process_ids throw a runtime_error instead of listing.
    bool list_fails = false;
    // The program and arguments of each run_command that did not throw.
    std::vector<std::pair<std::string, std::vector<std::string>>> commands;
    bool command_fails = false;
    std::vector<std::string> browsed;
    std::vector<std::string> start_failures;
    // The `production` of each withhold_engine_switches call.
    std::vector<bool> withheld;
    // Requests handed to a running copy, and what it answers.
    std::vector<std::pair<platform::ProcessId, std::string>> asked;
    // The answer every ask_running_copy call returns.
    platform::CopyAnswer copy_answer = platform::CopyAnswer::done;
    bool ask_fails = false;
    // Overwritten by each ask_running_copy call, so it holds the last deadline only.
    std::chrono::steady_clock::time_point ask_deadline;
    std::string activation;

    std::string system_name() const override { return name; }
    // Only the env map is consulted, never the real process environment: a missing key gives
    // nullopt, a key mapped to "" gives an empty string.
    std::optional<std::string> environment(const std::string& variable) const override {
        auto it = env.find(variable);
        if (it == env.end()) return std::nullopt;
        return it->second;
    }
    void withhold_engine_switches(bool production) override { withheld.push_back(production); }
    std::string home_folder() const override { return home; }
    std::string resource_folder() const override { return resources; }
    void create_folders(const std::string& path) override {
        if (real_folders) {
            std::error_code error;
            std::filesystem::create_directories(path, error);
            // The error's message follows the path in the thrown text.
            if (error) throw std::runtime_error("Cannot create the folder " + path + ": " + error.message());
        }
        created.push_back(path);
    }
    std::vector<platform::ProcessId> process_ids() override {
        if (list_fails) throw std::runtime_error("Cannot list the running processes");
        std::vector<platform::ProcessId> ids;
        // An id listed twice in processes is returned twice.
        for (const auto& process : processes) ids.push_back(process.first);
        return ids;
    }
    platform::ProcessName read_process_name(platform::ProcessId pid) override {
        // The first pair with a matching id wins; an unlisted id reads as vanished.
        for (const auto& process : processes) {
            if (process.first == pid) return process.second;
        }
        return {platform::NameRead::vanished, {}};
    }
    platform::ProcessStart read_process_start(platform::ProcessId pid) override {
        // An entry in starts wins even for an id not in processes; otherwise a listed id reads ok
        // with start time 0.
        if (auto it = starts.find(pid); it != starts.end()) return it->second;
        for (const auto& process : processes) {
            if (process.first == pid) return {platform::NameRead::ok, 0};
        }
        return {platform::NameRead::vanished, 0};
    }
    platform::ProcessUser read_process_user(platform::ProcessId pid) override {
        if (auto it = users.find(pid); it != users.end()) return it->second;
        const bool listed = std::any_of(processes.begin(), processes.end(), [&](const auto& p) { return p.first == pid; });
        // self counts here even when unlisted, unlike in read_process_start, where an unlisted
        // self reads as vanished.
        if (listed || pid == self) return {platform::NameRead::ok, user};
        return {platform::NameRead::vanished, {}};
    }
    platform::ProcessFile read_process_file(platform::ProcessId pid) override {
        if (auto it = files.find(pid); it != files.end()) return it->second;
        const bool listed = std::any_of(processes.begin(), processes.end(), [&](const auto& p) { return p.first == pid; });
        // The default file differs per id, so pid 42 gives "file of 42" and two processes share a
        // file only when files says so.
        if (listed || pid == self) return {platform::NameRead::ok, "file of " + std::to_string(pid)};
        return {platform::NameRead::vanished, {}};
    }
    platform::ProcessId current_process_id() const override { return self; }
    void run_command(const std::string& program, const std::vector<std::string>& args) override {
        // The check comes before recording, so a failed command leaves commands unchanged.
        if (command_fails) throw std::runtime_error("Cannot start the command '" + program + "'");
        commands.emplace_back(program, args);
    }
    void open_in_browser(const std::string& address) override { browsed.push_back(address); }
    platform::CopyAnswer ask_running_copy(platform::ProcessId pid, const std::string& request,
                                          std::chrono::steady_clock::time_point deadline) override {
        // Throws before recording, so asked and ask_deadline keep their earlier values.
        if (ask_fails) throw std::runtime_error("Cannot make a socket");
        asked.emplace_back(pid, request);
        ask_deadline = deadline;
        return copy_answer;
    }
    std::string start_activation() const override { return activation; }
    void show_start_failure(const std::string& message) override { start_failures.push_back(message); }
};

}  // namespace tivax::testing
