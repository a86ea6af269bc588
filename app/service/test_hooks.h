// The settings that tests and the demo give the app through its environment.
// Only a build configured with -DKOLV_TEST_HOOKS=ON reads them (scripts/test
// and scripts/run do); in a default build each one reads as empty, so no
// environment can make an installed app trust another release key or CA,
// or talk to other mirrors, pages or another daemon socket. Every read of
// them goes through here.
#pragma once

#include <QString>

#ifndef KOLV_TEST_HOOKS
#define KOLV_TEST_HOOKS 0
#endif

namespace kolv::test_hooks {

inline constexpr bool kOn = KOLV_TEST_HOOKS != 0;

// Milliseconds the first write of each update download waits, as a disk
// busy elsewhere would.
inline constexpr char kSlowDisk[] = "KOLV_TEST_SLOW_DISK";
// Milliseconds each service picture's decoding takes at the least, as a
// large picture on a busy machine would.
inline constexpr char kSlowPicture[] = "KOLV_TEST_SLOW_PICTURE";
// The service double's account-API mirrors, comma-separated.
inline constexpr char kApiMirrors[] = "KOLV_API_MIRRORS";
// A PEM file of a CA trusted beside the system's.
inline constexpr char kTestCa[] = "KOLV_TEST_CA";
// The release list's built-in place.
inline constexpr char kReleaseList[] = "KOLV_RELEASE_LIST";
// A release-signing key (Ed25519, base64) trusted beside the built-in ones.
inline constexpr char kReleaseKey[] = "KOLV_TEST_RELEASE_KEY";
// The connectivity check's two 204 pages, comma-separated.
inline constexpr char kCheckPages[] = "KOLV_CHECK_PAGES";
// The daemon's control socket, for a daemon started by a test or the demo.
inline constexpr char kSocket[] = "KOLV_SOCKET";
// The latency probes' 204 page.
inline constexpr char kPingUrl[] = "KOLV_PING_URL";
// Where that daemon keeps the people's proxy records: the folder itself, or
// the data root it sits in (<root>/kolv-users).
inline constexpr char kUsersDir[] = "KOLV_USERS_DIR";
inline constexpr char kDataRoot[] = "KOLV_DATA_ROOT";
// What the person had for the variables a demo changed for the app alone
// (a JSON object of names to texts, or null for unset): the programs the
// app starts get these.
inline constexpr char kPersonEnv[] = "KOLV_PERSON_ENV";

// The setting's value, trimmed; empty when unset and always in a default build.
inline QString setting(const char* name) {
  if constexpr (kOn) {
    return qEnvironmentVariable(name).trimmed();
  } else {
    (void)name;
    return {};
  }
}

}  // namespace kolv::test_hooks
