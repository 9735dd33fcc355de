// The places a sandboxed command may never reach: the user's and the application's secrets.
#pragma once

#include <string>
#include <vector>

namespace tallwick {

// Names of the home folder's entries where secrets live.
inline constexpr const char* kHomeSecrets[] = {
    ".ssh",    ".gnupg",          ".aws",    ".azure",  ".kube",          ".docker",     ".netrc",
    ".git-credentials", ".pypirc", ".npmrc", ".config/gcloud", ".config/gh", ".password-store",
};

// Tells every later sandboxed command of this process to stay out of `path`
// (a token file, a session store): the application has secrets there. A
// SQLite store's journal and write-ahead files are hidden with it.
void hide_from_sandbox(const std::string& path);

// The secret places as this process sees them now: the home folder's
// (from HOME), tallwick's state folder ($XDG_STATE_HOME/tallwick, else
// ~/.local/state/tallwick), and every path given to hide_from_sandbox, as
// real paths, those that exist only.
std::vector<std::string> hidden_places();

// The real path of `path` when it exists, else empty.
std::string existing_real_path(const std::string& path);

}  // namespace tallwick
