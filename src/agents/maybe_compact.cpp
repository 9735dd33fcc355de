// Engine.maybe_compact: estimate, ask the model function for a summary, replace the messages.
#include "agents/maybe_compact.hpp"

#include "agents/compact.hpp"
#include "engine/engine.hpp"

namespace tallwick {
namespace {

// The text of the first text block of the answer ("" when there is none).
std::string answer_text(const Json& blocks) {
    for (const Json& block : blocks) {
        if (block.value("type", std::string()) == "text") return block.value("text", std::string());
    }
    return "";
}

}  // namespace

bool maybe_compact(Engine& engine, Summariser& summariser, int32_t threshold) {
    if (Compact::estimate_tokens(engine.messages()) < threshold) return false;
    Json request = Json::array({Json{{"role", "user"}, {"content", Compact::make_prompt(engine.messages())}}});
    std::optional<Json> answer = summariser.answer(request);
    if (!answer) return false;  // the model could not summarise: keep the conversation as it is
    std::string summary = Compact::parse_response(answer_text(normalise_content(std::move(*answer))));
    Json replacement = Compact::apply(summary);
    engine.replace_messages(std::vector<Json>(replacement.begin(), replacement.end()));
    return true;
}

}  // namespace tallwick
