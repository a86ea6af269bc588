// A Secret Service keyring for a test's private session bus.
#pragma once

#include <QString>

namespace kolv::test {

// Starts gnome-keyring's secrets component unlocked with a password (an
// empty one would wait for a prompt) and returns once it owns its name on
// the session bus; an error text, or an empty one.
QString startKeyring();

}  // namespace kolv::test
