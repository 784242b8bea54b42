#include "bridge/bridge.hpp"

#include <exception>
#include <utility>

namespace tivax::bridge {
namespace {

template <Json (ClientAPI::*method)()>
Json call(ClientAPI& api, const Json&) {
    return (api.*method)();
}

Json call_set_token(ClientAPI& api, const Json& args) { return api.py_set_token(args.at(0)); }

const Operation* find_operation(const std::string& name) {
    for (const auto& op : operations()) {
        if (name == op.name) return &op;
    }
    return nullptr;
}

platform::Outcome run_operation(const Operation& op, ClientAPI& api, const Json& args) {
    try {
        return {true, op.run(api, args).dump()};
    } catch (const std::exception& error) {
        return {false, error.what()};
    } catch (...) {
        return {false, std::string(op.name) + " failed"};
    }
}

std::string arguments_word(int count) { return count == 1 ? "argument" : "arguments"; }

}  // namespace

const std::vector<Operation>& operations() {
    static const std::vector<Operation> table{
        {"get_user_folder", 0, false, call<&ClientAPI::get_user_folder>},
        {"choose_folder", 0, false, call<&ClientAPI::choose_folder>},
        {"choose_file_to_exclude", 0, false, call<&ClientAPI::choose_file_to_exclude>},
        {"choose_folder_to_exclude", 0, false, call<&ClientAPI::choose_folder_to_exclude>},
        {"py_dorestorebtn", 0, false, call<&ClientAPI::py_dorestorebtn>},
        {"py_dorestoredropboxbtn", 0, false, call<&ClientAPI::py_dorestoredropboxbtn>},
        {"py_getdefaultdir", 0, false, call<&ClientAPI::py_getdefaultdir>},
        {"py_get_username", 0, false, call<&ClientAPI::py_get_username>},
        {"py_set_token", 1, true, call_set_token},
        {"py_get_token", 0, true, call<&ClientAPI::py_get_token>},
        {"py_delete_token", 0, true, call<&ClientAPI::py_delete_token>},
        {"py_open_fullDiskAccess", 0, false, call<&ClientAPI::py_open_fullDiskAccess>},
    };
    return table;
}

Bridge::Bridge(ClientAPI& api, PageOrigin page) : api_(api), page_(std::move(page)) {
    worker_ = std::thread([this] { worker_loop(); });
}

Bridge::~Bridge() { shut_down(); }

void Bridge::attach(platform::Window& window) { window_ = &window; }

void Bridge::shut_down() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void Bridge::worker_loop() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
}

std::string Bridge::page_script(const std::string& send_function) const {
    std::string names;
    for (const auto& op : operations()) {
        if (!names.empty()) names += ',';
        names += Json(op.name).dump();
    }
    // Each function forwards its name and arguments; the native side checks
    // both, so the page gets a clear rejection for a wrong call.
    return "(() => {\n"
           "  if (window.tivax) return;\n"
           "  const send = " + send_function + ";\n"
           "  const api = {};\n"
           "  for (const name of [" + names + "]) {\n"
           "    api[name] = (...args) => {\n"
           "      let text;\n"
           "      try { text = JSON.stringify({ name, args }); }\n"
           "      catch (error) { return Promise.reject(new Error(name + ': the arguments cannot be sent as JSON: ' + error.message)); }\n"
           "      return send(text);\n"
           "    };\n"
           "  }\n"
           "  Object.defineProperty(window, 'tivax', { value: Object.freeze(api), enumerable: true });\n"
           "})();\n";
}

void Bridge::handle(const std::string& message, const platform::Caller& caller, platform::Settle settle) {
    if (!page_.allows(caller)) {
        settle({false, "The Tivax bridge only answers the Tivax page; this page (" + caller.href + ") may not call it"});
        return;
    }
    Json request = Json::parse(message, nullptr, false);
    if (!request.is_object() || !request.contains("name") || !request["name"].is_string() ||
        !request.contains("args") || !request["args"].is_array()) {
        settle({false, "A bridge call must be {\"name\": <text>, \"args\": [...]}"});
        return;
    }
    const auto name = request["name"].get<std::string>();
    const Operation* op = find_operation(name);
    if (op == nullptr) {
        settle({false, "Unknown operation: " + name});
        return;
    }
    const auto given = static_cast<int>(request["args"].size());
    if (given != op->arity) {
        settle({false, name + " takes " + std::to_string(op->arity) + " " + arguments_word(op->arity) + ", not " +
                           std::to_string(given)});
        return;
    }
    if (!op->background) {
        settle(run_operation(*op, api_, request["args"]));
        return;
    }

    std::unique_lock lock(mutex_);
    if (stopping_ || window_ == nullptr) {
        lock.unlock();
        settle({false, name + " cannot run: the window is closing"});
        return;
    }
    queue_.push_back([this, op, args = std::move(request["args"]), settle = std::move(settle)]() mutable {
        auto outcome = run_operation(*op, api_, args);
        window_->post([settle = std::move(settle), outcome = std::move(outcome)]() mutable { settle(std::move(outcome)); });
    });
    lock.unlock();
    wake_.notify_one();
}

}  // namespace tivax::bridge
