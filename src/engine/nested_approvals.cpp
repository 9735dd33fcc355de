// Deferred calls across delegated runs: walking the runs that wait, listing, finding, storing and restoring their calls.
#include "engine/nested_approvals.hpp"

#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/pending_state.hpp"

namespace tallwick {
namespace {

// Treats a conversation and the delegated runs below it as a tree: a slot with neither content nor
// a deferred call is linked to the subagent whose answered_call() is that slot's id. visit_waiting
// walks the tree for listing, testing and finding calls, and exported_state follows the same links
// to write a nested state. Restoring has two phases: planned() checks the whole stored tree and
// builds a RestorePlan, then apply() carries it out, parent before child. Paths grow by one name
// per level, from "" to "outer" to "outer/inner".
std::string joined(const std::string& path, const std::string& name) { return path.empty() ? name : path + "/" + name; }

// Calls `visit(path, slot, conversation, tools, run)` for every call waiting to be resolved
// in `conversation` and in the delegated runs below it, in block order; `run` is the
// delegated run the call waits in (null at the top). The top conversation may be const.
template <typename ConversationType, typename Visit>
void visit_waiting(ConversationType& conversation, const ToolRegistry& tools, const std::string& path,
                   DelegatedRun* run, Visit&& visit) {
    for (auto& slot : conversation.pending_results) {
        if (slot.awaits_resolution()) {
            visit(path, slot, conversation, tools, run);
        } else if (!slot.content) {
            // The slot is still open but not deferred, so its answer is to come from a subagent,
            // and the calls waiting inside that run are visited in this slot's place. If no
            // subagent is answering the id, the slot is passed over.
            if (std::optional<Delegation> delegation = delegation_answering(tools, slot.tool_use_id)) {
                DelegatedRun* below = delegation->run;
                visit_waiting(below->run_conversation(), below->run_tools(), joined(path, delegation->name), below,
                              visit);
            }
        }
    }
}

// imported() looks for this exact prefix in order to insert the subagent's path behind it, so
// errors from the import must begin with the same text to be given a path.
constexpr std::string_view kRefused = "invalid pending state: ";

[[noreturn]] void refuse(const std::string& why) { throw std::invalid_argument(std::string(kRefused) + why); }

// A delegated run as a stored state describes it, checked, to be taken up once all of it is.
struct RunPlan;
// One agent's share of a stored state: `slots` for its own conversation, `runs` for the subagents
// its open slots wait for. The two structs contain each other, which works because std::vector may
// be declared with a type that is completed later.
struct RestorePlan {
    std::vector<PendingResult> slots;
    std::vector<RunPlan> runs;
};
// `run` is borrowed from the tool registry, not owned. `tool_use_id` is the parent's call that the
// run answers, not one of the calls waiting inside it.
struct RunPlan {
    DelegatedRun* run;
    std::string tool_use_id;
    std::vector<Json> messages;
    RestorePlan plan;
};

RestorePlan planned(const Json& state, const std::vector<Json>& messages, const ToolRegistry& tools,
                    const std::string& path, std::unordered_set<DelegatedRun*>& taken);

DelegatedRun* subagent_named(const ToolRegistry& tools, const std::string& name) {
    for (const auto& tool : tools.of(ToolSource::SubAgent)) {
        // A subagent that has the name but is not a DelegatedRun gives null too, so the caller
        // refuses it just like an unknown name.
        if (tool->name() == name) return dynamic_cast<DelegatedRun*>(tool.get());
    }
    return nullptr;
}

std::vector<Json> run_messages(const Json& entry, const std::string& where) {
    auto messages = entry.find("messages");
    if (messages == entry.end() || !messages->is_array()) refuse(where + " has no 'messages' list");
    // Only the shape is checked here; whether the messages fit the pending calls is left to
    // imported(), which gets them together with the state.
    for (const Json& message : *messages) {
        if (!message.is_object()) refuse(where + ": a message is not an object");
    }
    return messages->get<std::vector<Json>>();
}

RunPlan planned_run(const Json& entry, const ToolRegistry& tools, const std::string& path,
                    std::unordered_set<DelegatedRun*>& taken) {
    const Json& name = entry["agent"];
    if (!name.is_string()) refuse("the 'agent' of call '" + entry.value("id", std::string()) + "' is not a string");
    std::string where = "subagent '" + joined(path, name.get<std::string>()) + "'";
    DelegatedRun* run = subagent_named(tools, name.get<std::string>());
    if (!run) refuse(where + " is not one of this agent's subagents");
    if (run->answered_call()) refuse(where + " is running a task already");
    // A run holds one task at a time. Nothing is resumed while planning, so answered_call() cannot
    // show that an earlier entry already claimed this run; `taken` does, and it is shared by all
    // levels. If two calls of a step both name "outer", the second insert fails and the state is
    // refused.
    if (!taken.insert(run).second) refuse(where + " has more than one task in it");
    std::vector<Json> messages = run_messages(entry, where);
    auto pending = entry.find("pending");
    if (pending == entry.end()) refuse(where + " has no 'pending' state");
    // The nested state is checked against the subagent's own messages and tools, so names below
    // this level are looked up among its subagents, not the parent's.
    RestorePlan plan = planned(*pending, messages, run->run_tools(), joined(path, name.get<std::string>()), taken);
    return RunPlan{run, entry["id"].get<std::string>(), std::move(messages), std::move(plan)};
}

// The name and input of the call `tool_use_id` of the last message (checked to hold it).
std::pair<std::string, Json> asked_call(const std::vector<Json>& messages, const std::string& tool_use_id) {
    for (const Json& block : messages.back()["content"]) {
        if (block_type(block) != "tool_use" || block.value("id", Json()) != tool_use_id) continue;
        // A missing or non-string name becomes an empty string and a missing input an empty
        // object, so this lookup does not fail the restore over them.
        Json name = block.value("name", Json());
        return {name.is_string() ? name.get<std::string>() : std::string(), block.value("input", Json::object())};
    }
    return {std::string(), Json::object()};
}

// The result slots of one agent's step; what does not fit is refused saying which subagent's it is.
std::vector<PendingResult> imported(const Json& state, const std::vector<Json>& messages, const std::string& path) {
    try {
        return import_pending_state(state, messages);
    } catch (const std::invalid_argument& error) {
        std::string_view text = error.what();
        // At path "outer/inner", "invalid pending state: X" becomes "invalid pending state:
        // subagent 'outer/inner': X". Errors of the top agent, or without the prefix, go on
        // unchanged.
        if (path.empty() || !text.starts_with(kRefused)) throw;
        refuse("subagent '" + path + "': " + std::string(text.substr(kRefused.size())));
    }
}

RestorePlan planned(const Json& state, const std::vector<Json>& messages, const ToolRegistry& tools,
                    const std::string& path, std::unordered_set<DelegatedRun*>& taken) {
    RestorePlan plan{imported(state, messages, path), {}};
    const Json& calls = state["calls"];
    for (size_t index = 0; index < plan.slots.size(); ++index) {
        PendingResult& slot = plan.slots[index];
        if (slot.content || slot.deferred) continue;  // only a waiting delegated run is left open
        // Slots and entries are paired by position, so the import has to return one slot for each
        // entry of `calls`, in the same order.
        plan.runs.push_back(planned_run(calls[index], tools, path, taken));
        // Its answer, when it comes, is reviewed by the after hook as it would have been here.
        slot.awaiting_review = asked_call(messages, slot.tool_use_id);
    }
    return plan;
}

void apply(Conversation& conversation, RestorePlan& plan) {
    // The slots go in before any run is resumed, and conversation.step() is read only afterwards,
    // so each run is tied to the step of the restored conversation.
    conversation.restore_results(std::move(plan.slots));
    for (RunPlan& run : plan.runs) {
        run.run->resume_run(run.tool_use_id, conversation.step(), std::move(run.messages));
        // Comes after resume_run, which hands the run its messages; the nested slots belong to
        // calls in those messages.
        apply(run.run->run_conversation(), run.plan);
    }
}

Json reason_value(const std::optional<std::string>& reason) { return reason ? Json(*reason) : Json(nullptr); }

}  // namespace

std::optional<Delegation> delegation_answering(const ToolRegistry& tools, const std::string& tool_use_id) {
    for (const auto& tool : tools.of(ToolSource::SubAgent)) {
        auto* run = dynamic_cast<DelegatedRun*>(tool.get());
        // An idle run has no answered call, so it matches no id.
        if (run && run->answered_call() == tool_use_id) return Delegation{tool->name(), run};
    }
    return std::nullopt;
}

bool waits_for_approval(const Conversation& conversation, const ToolRegistry& tools) {
    bool waits = false;
    // Being called at all is the answer, since the walk visits waiting calls only; it does not
    // stop at the first one.
    visit_waiting(conversation, tools, "", nullptr, [&](auto&&...) { waits = true; });
    return waits;
}

Json waiting_calls(const Conversation& conversation, const ToolRegistry& tools, const std::string& path) {
    Json calls = Json::array();
    visit_waiting(conversation, tools, path, nullptr, [&](const std::string& agent, const PendingResult& slot, auto&&...) {
        // `deferred` is read without a test because the walk hands over only slots whose
        // awaits_resolution() holds.
        Json call{{"id", slot.tool_use_id}, {"name", slot.deferred->name}, {"input", slot.deferred->input},
                  {"reason", reason_value(slot.deferred->reason)}};
        // With a non-empty `path`, the conversation's own calls are labelled too, not just those
        // of the runs below it.
        if (!agent.empty()) call["agent"] = agent;
        calls.push_back(std::move(call));
    });
    return calls;
}

Json exported_state(const Conversation& conversation, const ToolRegistry& tools) {
    return export_pending_state(conversation.pending_results, [&](const std::string& tool_use_id) -> Json {
        std::optional<Delegation> delegation = delegation_answering(tools, tool_use_id);
        if (!delegation) return nullptr;
        const Conversation& below = delegation->run->run_conversation();
        Json pending = exported_state(below, delegation->run->run_tools());
        // A run with no pending state of its own is treated like a call that no run answers: no
        // agent, messages or nested state are supplied for it.
        if (pending.is_null()) return nullptr;
        return Json{{"agent", delegation->name}, {"messages", below.messages}, {"pending", std::move(pending)}};
    });
}

void restore_state(Conversation& conversation, const ToolRegistry& tools, const Json& state) {
    std::unordered_set<DelegatedRun*> taken;
    RestorePlan plan = planned(state, conversation.messages, tools, "", taken);
    apply(conversation, plan);
}

std::optional<WaitingCall> find_waiting_call(Conversation& conversation, const ToolRegistry& tools,
                                             const ToolHooks& hooks, const std::string& tool_use_id,
                                             const std::optional<std::string>& agent) {
    std::vector<std::pair<std::string, WaitingCall>> found;
    visit_waiting(conversation, tools, "", nullptr,
                  [&](const std::string& path, PendingResult& slot, Conversation& where, const ToolRegistry& its_tools,
                      DelegatedRun* run) {
                      // An unset `agent` matches every place, while "" matches only the top
                      // conversation, whose path is empty. The search goes on after a match so
                      // that an id waiting in two places is noticed.
                      if (slot.tool_use_id != tool_use_id || (agent && *agent != path)) return;
                      // The hooks are those of the agent the call waits in. The slot is a pointer
                      // into that conversation's pending_results, so it must be used before that
                      // list is changed.
                      found.emplace_back(path, WaitingCall{&where, &its_tools, run ? run->run_hooks() : hooks, &slot, run});
                  });
    if (found.empty()) return std::nullopt;
    if (found.size() > 1) {
        std::string places;
        for (const auto& [path, call] : found) places += (places.empty() ? "" : ", ") + (path.empty() ? "the engine" : "'" + path + "'");
        throw std::invalid_argument("Tool call id '" + tool_use_id + "' waits in more than one agent (" + places +
                                    "): say which with agent= (\"\" for the engine's own)");
    }
    return found.front().second;
}

}  // namespace tallwick
