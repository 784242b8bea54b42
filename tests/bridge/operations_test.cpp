// The operations table's rows: each row, called as the page calls it, does
// what the member of its name does, and answers what its row says it
// answers. A row bound to another member shows here, not only in the window.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/bridge_call.hpp"
#include "support/temp_folder.hpp"

namespace {

using tivax::bridge::Answer;
using tivax::bridge::ClientAPI;
using tivax::bridge::Json;
using tivax::platform::DialogKind;
using namespace tivax::testing;

using Member = std::function<Json(ClientAPI&, const Json& args)>;

// Each operation's member, by the name the page calls.
const std::map<std::string, Member>& members() {
    static const std::map<std::string, Member> named{
        {"get_user_folder", [](ClientAPI& api, const Json&) { return api.get_user_folder(); }},
        {"choose_folder", [](ClientAPI& api, const Json&) { return api.choose_folder(); }},
        {"choose_file_to_exclude", [](ClientAPI& api, const Json&) { return api.choose_file_to_exclude(); }},
        {"choose_folder_to_exclude", [](ClientAPI& api, const Json&) { return api.choose_folder_to_exclude(); }},
        {"py_dorestorebtn", [](ClientAPI& api, const Json&) { return api.py_dorestorebtn(); }},
        {"py_dorestoredropboxbtn", [](ClientAPI& api, const Json&) { return api.py_dorestoredropboxbtn(); }},
        {"py_getdefaultdir", [](ClientAPI& api, const Json&) { return api.py_getdefaultdir(); }},
        {"py_get_username", [](ClientAPI& api, const Json&) { return api.py_get_username(); }},
        {"py_set_token", [](ClientAPI& api, const Json& args) { return api.py_set_token(args.at(0)); }},
        {"py_get_token", [](ClientAPI& api, const Json&) { return api.py_get_token(); }},
        {"py_delete_token", [](ClientAPI& api, const Json&) { return api.py_delete_token(); }},
        {"py_open_fullDiskAccess", [](ClientAPI& api, const Json&) { return api.py_open_fullDiskAccess(); }},
    };
    return named;
}

// A world in which the members answer differently from one another: the home
// folder moved after the start, a picker's answer, a user name, a stored value.
struct World {
    bool full;
    TempFolder folder;
    FakeSystem sys;
    ScriptedWindow window;
    tivax::platform::Window* handle = &window;
    ClientAPI api{sys, folder.file("config.json"), handle};

    explicit World(bool full_) : full(full_) {
        sys.name = "Darwin";  // where every operation has work to do (Full Disk Access runs open)
        sys.home = "/home/moved";
        if (!full) return;
        window.answer = std::vector<std::string>{"/picked", "/second"};
        sys.env = {{"USER", "me"}};
        api.py_set_token(Json{{"kept", 1}});
    }

    // What a call did: its answer, and what it left in the world.
    struct Seen {
        bool ok;
        Json answer;
        std::vector<DialogKind> dialogs;
        std::vector<std::pair<std::string, std::vector<std::string>>> commands;
        Json stored;
        bool operator==(const Seen&) const = default;
    };
    Seen seen(bool ok, Json answer) {
        return {ok, std::move(answer), window.dialogs, sys.commands, api.py_get_token()};
    }
};

void PrintTo(const World::Seen& seen, std::ostream* out) {
    *out << (seen.ok ? "answered " : "failed ") << seen.answer.dump() << ", " << seen.dialogs.size()
         << " dialog(s), " << seen.commands.size() << " command(s), stored " << seen.stored.dump();
}

World::Seen through_the_bridge(World& world, const std::string& name, const Json& args) {
    tivax::bridge::Bridge bridge{world.api, tivax::bridge::PageOrigin::app()};
    bridge.attach(world.window);
    const auto outcome = call_op(bridge, world.window, name, args);
    return world.seen(outcome.ok, outcome.ok ? Json::parse(outcome.value) : Json(outcome.value));
}

World::Seen through_the_member(World& world, const Member& member, const Json& args) {
    try {
        auto answer = member(world.api, args);
        return world.seen(true, std::move(answer));
    } catch (const std::exception& error) {
        return world.seen(false, error.what());
    }
}

bool answers_as(Answer kind, const Json& value) {
    switch (kind) {
        case Answer::text: return value.is_string();
        case Answer::text_or_null: return value.is_string() || value.is_null();
        case Answer::restore_destination:
            return value.is_object() && value.size() == 1 && value.contains("pathdestination") &&
                   answers_as(Answer::text_or_null, value["pathdestination"]);
        case Answer::null: return value.is_null();
        case Answer::json_value: return true;
    }
    return false;
}

TEST(OperationsTable, EveryRowDoesWhatTheMemberOfItsNameDoes) {
    std::set<std::string> rows;
    for (const auto& op : tivax::bridge::operations()) {
        rows.insert(op.name);
        const auto member = members().find(op.name);
        ASSERT_NE(member, members().end()) << op.name << " has no member named in this test";
        const Json args = op.arity == 0 ? Json::array() : Json::array({Json{{"new", true}}});
        for (const bool full : {true, false}) {
            World by_row(full), by_member(full);
            const auto row = through_the_bridge(by_row, op.name, args);
            const auto direct = through_the_member(by_member, member->second, args);
            EXPECT_EQ(row, direct) << op.name << (full ? "" : ", nothing picked, named or stored");
            EXPECT_TRUE(row.ok && answers_as(op.answer, row.answer))
                << op.name << " answered " << row.answer.dump() << ", not what its row says";
        }
    }
    std::set<std::string> named;
    for (const auto& entry : members()) named.insert(entry.first);
    EXPECT_EQ(rows, named);
}

}  // namespace
