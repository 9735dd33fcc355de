// Elicitation: the handler asked, its answer completed with the schema's defaults.
#include "mcp/elicitation.hpp"

#include <stdexcept>

namespace tallwick {
namespace {

// {"name": default} for every property of the schema that has one.
Json schema_defaults(const Json& schema) {
    Json defaults = Json::object();
    if (!schema.is_object()) return defaults;
    auto properties = schema.find("properties");
    if (properties == schema.end() || !properties->is_object()) return defaults;
    for (const auto& [name, property] : properties->items()) {
        if (!property.is_object()) continue;
        auto value = property.find("default");
        if (value != property.end()) defaults[name] = *value;
    }
    return defaults;
}

}  // namespace

Json elicitation_result(const ElicitationHandler& handler, const Json& params) {
    const Json& request = params.is_object() ? params : Json::object();
    // Only the form mode was declared; a server asking the user to open a URL
    // goes beyond what this client offered.
    if (request.value("mode", std::string("form")) != "form") {
        throw std::invalid_argument("this client answers form elicitations only");
    }
    Json schema = request.value("requestedSchema", Json::object());
    std::optional<Json> answer = handler(request.value("message", std::string()), schema);
    if (!answer) return Json{{"action", "decline"}};
    if (!answer->is_object()) throw std::runtime_error("the elicitation handler must return a dict or None");
    Json content = schema_defaults(schema);
    content.update(*answer);
    return Json{{"action", "accept"}, {"content", std::move(content)}};
}

}  // namespace tallwick
