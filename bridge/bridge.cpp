#include "bridge/bridge.hpp"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string_view>
#include <utility>
#include <variant>

#include "bridge/hex_digit.hpp"
#include "store/error.hpp"
#include "store/limits.hpp"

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

// The UTF-16 unit of a \uXXXX escape starting at `at`, or -1.
int escaped_unit(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    int unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const int digit = hex_digit(text[i]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// Whether a JSON text spells half of a UTF-16 pair on its own, so that a
// refused call can say so rather than only that it is not JSON.
bool has_lone_surrogate_escape(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') continue;
        const int unit = escaped_unit(text, i);
        if (unit < 0) {
            ++i;  // an escaped character, a backslash among them
            continue;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) return true;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const int next = escaped_unit(text, i + 6);
            if (next < 0xDC00 || next > 0xDFFF) return true;
            i += 6;
        }
        i += 5;
    }
    return false;
}

struct Call {
    const Operation* op;
    Json args;
};

// The call, or the message that rejects it.
std::variant<Call, std::string> parse_call(const std::string& message) {
    Json request;
    try {
        // The value sits two levels down, inside {"args": [...]}.
        request = store::parse_limited(message, store::max_value_depth + 2);
    } catch (const store::StoreError& error) {
        if (has_lone_surrogate_escape(message)) {
            return std::string("The call holds a lone surrogate (half of a UTF-16 pair), which JSON text cannot carry");
        }
        if (std::string_view(error.what()).find("deeper") != std::string_view::npos) {
            return "The value is nested too deeply: at most " + std::to_string(store::max_value_depth) +
                   " levels of arrays and objects can be stored";
        }
        return std::string("The call is not valid JSON text");
    }
    if (!request.is_object() || !request.contains("name") || !request["name"].is_string() ||
        !request.contains("args") || !request["args"].is_array()) {
        return std::string("A bridge call must be {\"name\": <text>, \"args\": [...]}");
    }
    const auto name = request["name"].get<std::string>();
    const Operation* op = find_operation(name);
    if (op == nullptr) return "Unknown operation: " + name;
    const auto given = static_cast<int>(request["args"].size());
    if (given != op->arity) {
        return name + " takes " + std::to_string(op->arity) + " " + arguments_word(op->arity) + ", not " +
               std::to_string(given);
    }
    return Call{op, std::move(request["args"])};
}

std::string size_text(std::size_t bytes) {
    return bytes % (1u << 20) == 0 ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes) + " bytes";
}

}  // namespace

const std::vector<Operation>& operations() {
    static const std::vector<Operation> table{
        {"get_user_folder", 0, Lane::ui, Answer::text, call<&ClientAPI::get_user_folder>},
        {"choose_folder", 0, Lane::ui, Answer::text_or_null, call<&ClientAPI::choose_folder>},
        {"choose_file_to_exclude", 0, Lane::ui, Answer::text_or_null, call<&ClientAPI::choose_file_to_exclude>},
        {"choose_folder_to_exclude", 0, Lane::ui, Answer::text_or_null, call<&ClientAPI::choose_folder_to_exclude>},
        {"py_dorestorebtn", 0, Lane::ui, Answer::restore_destination, call<&ClientAPI::py_dorestorebtn>},
        {"py_dorestoredropboxbtn", 0, Lane::ui, Answer::restore_destination, call<&ClientAPI::py_dorestoredropboxbtn>},
        {"py_getdefaultdir", 0, Lane::ui, Answer::text, call<&ClientAPI::py_getdefaultdir>},
        {"py_get_username", 0, Lane::ui, Answer::text_or_null, call<&ClientAPI::py_get_username>},
        {"py_set_token", 1, Lane::token_write, Answer::null, call_set_token},
        {"py_get_token", 0, Lane::token_read, Answer::json_value, call<&ClientAPI::py_get_token>},
        {"py_delete_token", 0, Lane::token_write, Answer::null, call<&ClientAPI::py_delete_token>},
        {"py_open_fullDiskAccess", 0, Lane::command, Answer::null, call<&ClientAPI::py_open_fullDiskAccess>},
    };
    return table;
}

void end_stalled(platform::System& sys) {
    std::cerr << "Tivax could not finish its work within " << shutdown_grace.count()
              << " seconds of being asked to end; ending now" << std::endl;
    sys.end_started_programs();
    std::_Exit(1);
}

Bridge::Bridge(ClientAPI& api, PageOrigin page, std::optional<PageFiles> pages)
    : api_(api), page_(std::move(page)), pages_(std::move(pages)) {
    running_workers_ = 2;
    tokens_.thread = std::thread([this] { work(tokens_); });
    commands_.thread = std::thread([this] { work(commands_); });
}

Bridge::~Bridge() { shut_down(); }

void Bridge::attach(platform::Window& window) {
    std::lock_guard lock(mutex_);
    window_ = &window;
}

void Bridge::answer(platform::Settle settle, platform::Outcome outcome) {
    platform::Window* window = nullptr;
    {
        std::lock_guard lock(mutex_);
        window = window_;
    }
    if (window == nullptr) return;
    window->post([settle = std::move(settle), outcome = std::move(outcome)]() mutable { settle(std::move(outcome)); });
}

void Bridge::enqueue(Worker& worker, Job job) {
    std::unique_lock lock(mutex_);
    if (stopping_ || window_ == nullptr) {
        lock.unlock();
        const std::string name = job.op != nullptr ? job.op->name : "The call";
        job.settle({false, name + " cannot run: the window is closing"});
        return;
    }
    worker.jobs.push_back(std::move(job));
    lock.unlock();
    wake_.notify_all();
}

// A store or delete at the front of the queue need not run when another
// store or delete follows before any read could see its value.
bool Bridge::superseded(const Worker& worker) const {
    for (const auto& job : worker.jobs) {
        if (job.op == nullptr || job.op->lane == Lane::token_read) return false;
        if (job.op->lane == Lane::token_write) return true;
    }
    return false;
}

void Bridge::work(Worker& worker) {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !worker.jobs.empty(); });
            if (worker.jobs.empty()) break;
            job = std::move(worker.jobs.front());
            worker.jobs.pop_front();
            worker.busy_writing = job.op == nullptr || job.op->lane == Lane::token_write;
        }
        std::optional<platform::Outcome> outcome;
        if (job.op == nullptr) {
            auto parsed = parse_call(job.message);
            job.message.clear();
            if (auto* error = std::get_if<std::string>(&parsed)) {
                outcome = platform::Outcome{false, std::move(*error)};
            } else {
                auto& call = std::get<Call>(parsed);
                job.op = call.op;
                job.args = std::move(call.args);
                if (job.op->lane != Lane::token_read && job.op->lane != Lane::token_write) {
                    outcome = platform::Outcome{false, std::string(job.op->name) + " takes no call this large"};
                }
            }
        }
        if (!outcome) {
            bool skip = false;
            {
                std::lock_guard lock(mutex_);
                skip = job.op->lane == Lane::token_write && superseded(worker);
            }
            // A replaced store did its job: its value was stored and then replaced.
            outcome = skip ? platform::Outcome{true, "null"} : run_operation(*job.op, api_, job.args);
        }
        {
            std::lock_guard lock(mutex_);
            worker.busy_writing = false;
        }
        answer(std::move(job.settle), std::move(*outcome));
    }
    {
        std::lock_guard lock(mutex_);
        --running_workers_;
    }
    finished_.notify_all();
}

bool Bridge::has_unsaved_work() const {
    std::lock_guard lock(mutex_);
    if (tokens_.busy_writing) return true;
    for (const auto& job : tokens_.jobs) {
        if (job.op == nullptr || job.op->lane == Lane::token_write) return true;
    }
    return false;
}

std::chrono::steady_clock::time_point Bridge::shut_down() {
    std::call_once(shut_down_once_, [this] {
        deadline_ = std::chrono::steady_clock::now() + shutdown_grace;
        std::deque<Job> dropped;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            // Reads and commands have no page left to answer.
            std::deque<Job> kept;
            for (auto& job : tokens_.jobs) {
                (job.op != nullptr && job.op->lane == Lane::token_read ? dropped : kept).push_back(std::move(job));
            }
            tokens_.jobs.swap(kept);
            for (auto& job : commands_.jobs) dropped.push_back(std::move(job));
            commands_.jobs.clear();
        }
        wake_.notify_all();
        for (auto& job : dropped) answer(std::move(job.settle), {false, "The window closed before the call ran"});
        dropped.clear();

        std::unique_lock lock(mutex_);
        if (!finished_.wait_until(lock, deadline_, [this] { return running_workers_ == 0; })) {
            end_stalled(api_.system());
        }
        lock.unlock();
        tokens_.thread.join();
        commands_.thread.join();
    });
    return deadline_;
}

std::string Bridge::page_script(const std::string& send_function) const {
    // [name, exact]: only a read gives back a value the page stored.
    std::string names;
    for (const auto& op : operations()) {
        if (!names.empty()) names += ',';
        names += '[' + Json(op.name).dump() + (op.lane == Lane::token_read ? ",true]" : ",false]");
    }
    // JSON.stringify quietly turns undefined, functions, NaN and the like
    // into null, which would overwrite a stored token: such values are
    // refused here with a message saying what is wrong. The native side
    // checks the call's shape again, since page code can send any text.
    // Frames may not call: they get no window.tivax, wherever a backend
    // cannot keep its scripts out of them.
    return "(() => {\n"
           "  if (window.tivax || window !== window.top) return;\n"
           "  const send = " + send_function + ";\n"
           // No lookbehind: JavaScriptCore runs such a pattern in its regular-expression
           // interpreter, about 90 ns a character, which made a 1 KB store's
           // encoding ten times slower.
           "  const lone = /[\\uD800-\\uDBFF](?![\\uDC00-\\uDFFF])|(?:^|[^\\uD800-\\uDBFF])[\\uDC00-\\uDFFF]/;\n"
           "  const encode = (args) => JSON.stringify(args, function (key, value) {\n"
           "    const where = this === args ? 'the value' : 'the value at ' + JSON.stringify(key);\n"
           "    if (lone.test(key)) throw new TypeError('a member name holds a lone surrogate (half of a UTF-16 pair), which JSON cannot carry');\n"
           "    switch (typeof value) {\n"
           "      case 'undefined': throw new TypeError(where + ' is undefined, which JSON cannot carry');\n"
           "      case 'function': case 'symbol': case 'bigint': throw new TypeError(where + ' is a ' + typeof value + ', which JSON cannot carry');\n"
           "      case 'number': if (!Number.isFinite(value)) throw new TypeError(where + ' is ' + value + ', which JSON cannot carry'); break;\n"
           "      case 'string': if (lone.test(value)) throw new TypeError(where + ' holds a lone surrogate (half of a UTF-16 pair), which JSON cannot carry'); break;\n"
           "    }\n"
           "    return value;\n"
           "  });\n"
           "  const api = {};\n"
           "  for (const [name, exact] of [" + names + "]) {\n"
           "    const head = '{\"name\":' + JSON.stringify(name) + ',\"args\":';\n"
           "    const without_args = head + '[]}';\n"
           "    api[name] = (...args) => {\n"
           "      if (args.length === 0) return send(without_args, exact);\n"
           "      let text;\n"
           "      try { text = head + encode(args) + '}'; }\n"
           "      catch (error) { return Promise.reject(new TypeError(name + ': ' + error.message)); }\n"
           "      return send(text, exact);\n"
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
    if (message.size() > max_call_bytes) {
        settle({false, "The call is too large: " + std::to_string(message.size()) + " bytes, at most " +
                           size_text(max_call_bytes)});
        return;
    }
    if (message.size() > max_call_bytes_parsed_on_ui) {
        // Only a token store can be this large; parse it where it runs.
        enqueue(tokens_, Job{nullptr, {}, message, std::move(settle)});
        return;
    }
    auto parsed = parse_call(message);
    if (auto* error = std::get_if<std::string>(&parsed)) {
        settle({false, std::move(*error)});
        return;
    }
    auto& call = std::get<Call>(parsed);
    switch (call.op->lane) {
        case Lane::ui: settle(run_operation(*call.op, api_, call.args)); return;
        case Lane::token_read:
        case Lane::token_write: enqueue(tokens_, Job{call.op, std::move(call.args), {}, std::move(settle)}); return;
        case Lane::command: enqueue(commands_, Job{call.op, std::move(call.args), {}, std::move(settle)}); return;
    }
}

platform::PageResponse Bridge::serve_page(const platform::PageRequest& request) {
    if (!pages_) return page_not_found();
    return pages_->serve(request);
}

platform::Navigation Bridge::navigation(const std::string& url) const {
    const auto where = page_.navigation(url);
    if (where != platform::Navigation::stay || !pages_) return where;
    return pages_->shows_page(path_of(url)) ? where : platform::Navigation::not_a_page;
}

}  // namespace tivax::bridge
