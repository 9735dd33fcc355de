// The environment a Bash command starts with: the host's, without what looks like a secret when confined, plus the application's own variables.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tallwick {

// Variables the application sets for every command, in its order; later ones win.
using EnvironmentVariables = std::vector<std::pair<std::string, std::string>>;

// Whether a variable's name looks like it holds a secret: it contains KEY,
// TOKEN, SECRET, PASSWORD, PASSWD, CREDENTIAL, COOKIE or AUTH, in any case
// (so SSH_AUTH_SOCK and XAUTHORITY too).
bool looks_like_a_secret(const std::string& name);

// "NAME=value" entries: the host's environment as it is now, without the
// variables that look like secrets when `without_secrets`, then `variables`
// set over it.
std::vector<std::string> command_environment(bool without_secrets, const EnvironmentVariables& variables);

// A NULL-terminated vector pointing into `entries`, as execve takes it.
std::vector<char*> environment_pointers(std::vector<std::string>& entries);

}  // namespace tallwick
