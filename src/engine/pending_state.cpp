// Deferred calls to and from JSON, and the checks that keep a restored state true to its conversation.
#include "engine/pending_state.hpp"

#include <stdexcept>
#include <string>

namespace tallwick {
namespace {

// Each check below fails through here, so a caller sees one exception type and one message prefix.
// Being [[noreturn]], it lets the code after a failed check go on as if the check had passed,
// without a return of its own.
[[noreturn]] void refuse(const std::string& why) { throw std::invalid_argument("invalid pending state: " + why); }

// An absent reason is written as an explicit null, because imported_entry demands the 'reason' key
// and accepts only null or a string under it.
Json reason_value(const std::optional<std::string>& reason) { return reason ? Json(*reason) : Json(nullptr); }

// The order of the tests decides the status: content wins over everything, then a slot without a
// deferred call is "waiting", and only after that is slot.deferred dereferenced.
Json exported_entry(const PendingResult& slot, const Json& delegated) {
    if (slot.content) {
        return Json{{"id", slot.tool_use_id}, {"status", "done"}, {"content", *slot.content}, {"is_error", slot.is_error}};
    }
    if (!slot.deferred) {
        Json entry{{"id", slot.tool_use_id}, {"status", "waiting"}};
        // The delegated object's members are merged in, among them the "agent" that imported_entry
        // looks for. With a null `delegated` the entry stays bare, and a bare "waiting" entry is
        // refused on import.
        if (delegated.is_object()) entry.update(delegated);
        return entry;
    }
    if (slot.running) {
        return Json{{"id", slot.tool_use_id}, {"status", "running"}, {"name", slot.deferred->name},
                    {"input", slot.deferred->input}};
    }
    return Json{{"id", slot.tool_use_id}, {"status", "pending"}, {"name", slot.deferred->name},
                {"input", slot.deferred->input}, {"reason", reason_value(slot.deferred->reason)}};
}

// Returns a reference into `entry`, so it is valid only as long as that entry is. `index` is used
// only for the message and counts from 0: the second call of the list is reported as "call 1".
const Json& member(const Json& entry, const char* key, size_t index) {
    auto found = entry.find(key);
    if (found == entry.end()) refuse("call " + std::to_string(index) + " has no '" + key + "'");
    return *found;
}

std::string text_member(const Json& entry, const char* key, size_t index) {
    const Json& value = member(entry, key, index);
    if (!value.is_string()) refuse("call " + std::to_string(index) + ": '" + key + "' is not a string");
    return value.get<std::string>();
}

// The ids of the tool_use blocks of the conversation's last message, which must be the assistant's.
std::vector<std::string> last_call_ids(const std::vector<Json>& messages) {
    if (messages.empty() || !messages.back().is_object() || messages.back().value("role", Json()) != "assistant") {
        refuse("the conversation does not end with the assistant message whose calls it answers");
    }
    std::vector<std::string> ids;
    const Json& content = messages.back().value("content", Json());
    // Content that is not a list, such as plain text, holds no calls. The empty list then fails
    // the length comparison in import_pending_state, which has at least one slot by that point.
    if (!content.is_array()) return ids;
    for (const Json& block : content) {
        if (block_type(block) != "tool_use") continue;
        auto id = block.find("id");
        // A block with a missing or non-string id still takes a place in the list, so the number
        // of ids stays equal to the number of tool_use blocks and later ids keep their positions.
        ids.push_back(id != block.end() && id->is_string() ? id->get<std::string>() : std::string());
    }
    return ids;
}

// The tool_use block `tool_use_id` of the conversation's last message; null when there is none.
const Json* last_call_block(const std::vector<Json>& messages, const std::string& tool_use_id) {
    // Unlike last_call_ids, this does not refuse a malformed conversation but returns null, and
    // require_call_as_asked turns that into a refusal naming the call. The pointer returned points
    // into `messages` and holds until they change.
    if (messages.empty() || !messages.back().is_object()) return nullptr;
    auto content = messages.back().find("content");
    if (content == messages.back().end() || !content->is_array()) return nullptr;
    for (const Json& block : *content) {
        if (block_type(block) != "tool_use") continue;
        auto id = block.find("id");
        if (id != block.end() && id->is_string() && id->get_ref<const std::string&>() == tool_use_id) return &block;
    }
    return nullptr;
}

// Builds one slot from one entry, checking the type of each member before it is used. The status
// decides which part is filled: "done" sets content and is_error, "pending" sets deferred, and
// "waiting" sets neither.
PendingResult imported_entry(const Json& entry, size_t index) {
    if (!entry.is_object()) refuse("call " + std::to_string(index) + " is not an object");
    PendingResult slot(text_member(entry, "id", index));
    std::string status = text_member(entry, "status", index);
    if (status == "done") {
        slot.content = text_member(entry, "content", index);
        const Json& is_error = member(entry, "is_error", index);
        if (!is_error.is_boolean()) refuse("call " + std::to_string(index) + ": 'is_error' is not a boolean");
        slot.is_error = is_error.get<bool>();
    } else if (status == "pending") {
        const Json& input = member(entry, "input", index);
        if (!input.is_object()) refuse("call " + std::to_string(index) + ": 'input' is not an object");
        // The key must be present even when there is no reason; null then becomes an empty
        // optional, mirroring reason_value on export.
        const Json& reason = member(entry, "reason", index);
        if (!reason.is_null() && !reason.is_string()) refuse("call " + std::to_string(index) + ": 'reason' is not a string");
        slot.deferred = DeferredCall{text_member(entry, "name", index), input,
                                     reason.is_null() ? std::nullopt : std::optional<std::string>(reason.get<std::string>())};
    } else if (status == "waiting" && entry.contains("agent")) {
        // Its delegated run waits: the slot stays open until the run answers it.
    } else {
        // A "waiting" entry without an "agent" ends up here too, as does any unknown status. A
        // "running" call is refused because it may already have taken effect, and restoring it
        // would let it be approved again.
        refuse("call " + std::to_string(index) + " is '" + status +
               "': only 'done' and 'pending' calls can be restored (a 'running' call was cut off while it ran)");
    }
    return slot;
}

}  // namespace

Json pending_calls_of(const std::vector<PendingResult>& results) {
    Json calls = Json::array();
    for (const auto& slot : results) {
        // The lines below dereference slot.deferred unchecked, so they rely on awaits_resolution()
        // being true only for a slot that has a deferred call. When none waits the result is an
        // empty list, not null as in export_pending_state.
        if (!slot.awaits_resolution()) continue;
        calls.push_back(Json{{"id", slot.tool_use_id}, {"name", slot.deferred->name}, {"input", slot.deferred->input},
                             {"reason", reason_value(slot.deferred->reason)}});
    }
    return calls;
}

Json export_pending_state(const std::vector<PendingResult>& results, const DelegatedEntry& delegated) {
    bool waits = false;
    // One item per slot, null where nothing was delegated, so that the second loop can pair it
    // with results by index. `delegated` is thus asked once per open slot, and the same answer
    // decides both whether the state waits and what is exported.
    std::vector<Json> delegated_runs;
    for (const auto& slot : results) {
        bool open = !slot.content && !slot.deferred;
        delegated_runs.push_back(open && delegated ? delegated(slot.tool_use_id) : Json(nullptr));
        waits = waits || slot.awaits_resolution() || !delegated_runs.back().is_null();
    }
    // For example, one answered slot plus one open slot for which `delegated` gives null yields
    // null: nobody has to approve anything yet. If `delegated` gives an object for the open slot,
    // both entries are exported.
    if (!waits) return Json(nullptr);
    Json calls = Json::array();
    for (size_t index = 0; index < results.size(); ++index) {
        calls.push_back(exported_entry(results[index], delegated_runs[index]));
    }
    return Json{{"format", kPendingStateFormat}, {"calls", std::move(calls)}};
}

void require_call_as_asked(const std::string& tool_use_id, const DeferredCall& call, const std::vector<Json>& messages) {
    const Json* block = last_call_block(messages, tool_use_id);
    std::string named = "call '" + tool_use_id + "' (" + call.name + ")";
    if (block == nullptr) refuse(named + " is not a tool_use block of the conversation's last message");
    auto name = block->find("name");
    if (name == block->end() || !name->is_string() || name->get_ref<const std::string&>() != call.name) {
        refuse(named + " is not the tool the model asked for in its tool_use block" +
               (name != block->end() && name->is_string() ? " ('" + name->get<std::string>() + "')" : std::string()));
    }
    auto input = block->find("input");
    // A block without an input counts as one with an empty object, the same default step() uses
    // when it dispatches, so a deferred call holding {} matches it.
    if (call.input != (input == block->end() ? Json::object() : *input)) {
        refuse(named + " has another input than the model's tool_use block: only the call the model made can be "
               "restored (an application that changes it passes input= to resolve)");
    }
}

std::vector<PendingResult> import_pending_state(const Json& state, const std::vector<Json>& messages) {
    if (!state.is_object()) refuse("not an object");
    auto format = state.find("format");
    // The integer test comes before get, so a format given as the string "1" is refused with this
    // message instead of raising a JSON type error.
    if (format == state.end() || !format->is_number_integer() || format->get<int64_t>() != kPendingStateFormat) {
        refuse("unknown format (this engine reads format " + std::to_string(kPendingStateFormat) + ")");
    }
    auto calls = state.find("calls");
    if (calls == state.end() || !calls->is_array()) refuse("no 'calls' list");
    std::vector<PendingResult> slots;
    bool waits = false;
    for (size_t index = 0; index < calls->size(); ++index) {
        slots.push_back(imported_entry((*calls)[index], index));
        const PendingResult& slot = slots.back();
        // The last condition covers the "waiting" entries: imported_entry leaves both content and
        // deferred unset only for those. A state whose entries are all "done" therefore has
        // nothing to restore and is refused.
        waits = waits || slot.awaits_resolution() || (!slot.content && !slot.deferred);
    }
    if (!waits) refuse("no call in it waits to be resolved");
    std::vector<std::string> ids = last_call_ids(messages);
    bool same = ids.size() == slots.size();
    // `same` starts as the length comparison and is tested first in each round, so slots is never
    // indexed past its end. Order counts: ids a, b against slots b, a are refused.
    for (size_t index = 0; same && index < ids.size(); ++index) same = ids[index] == slots[index].tool_use_id;
    if (!same) refuse("its calls are not the tool_use blocks of the conversation's last message");
    for (const PendingResult& slot : slots) {
        // Only pending calls are compared by name and input, since they may still run. Entries
        // that are "done" or "waiting" carry no deferred call and are matched by id alone.
        if (slot.awaits_resolution()) require_call_as_asked(slot.tool_use_id, *slot.deferred, messages);
    }
    return slots;
}

}  // namespace tallwick
