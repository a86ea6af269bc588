// A person's Internet settings: the same three values as on the desktop's
// home platform (ProxyEnable a 32-bit integer, ProxyServer and ProxyOverride
// texts), kept by the daemon as one record per person, <users>/<SID>.json, in
// a folder that only the daemon's user may write. The records hold no secret
// (a loopback address and a bypass list), so the folder and the files can be
// read by everyone: `kolvd proxy-changed`, run as the person, reads its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/result.h"
#include "desktop/system_files.h"
#include "json/json.h"

namespace kolvd {

inline constexpr std::string_view kProxyEnable = "ProxyEnable";
inline constexpr std::string_view kProxyServer = "ProxyServer";
inline constexpr std::string_view kProxyOverride = "ProxyOverride";

struct SettingsPlace {
  std::string users;    // the records' folder
  std::string runUser;  // a user has a login session while <runUser>/<uid> exists
};

// "S-1-5-18" is root, "S-1-22-1-<uid>" any other user.
std::string sidOfUid(uid_t uid);
std::optional<uid_t> uidOfSid(std::string_view sid);

class InternetSettings {
 public:
  // The daemon's open for reading and writing. Like a logged-off person's
  // hive, the record of a user without a login session cannot be opened;
  // root's always can, as the system account's hive is always loaded.
  static Result<InternetSettings> open(const SettingsPlace& place, const std::string& sid);
  // The person's own look at the record: one that is missing or does not
  // decode has no values.
  static InternetSettings read(const std::string& users, const std::string& sid);

  // nullopt when the value is missing or of another type.
  std::optional<uint64_t> integer(std::string_view name) const;
  std::optional<std::string> text(std::string_view name) const;
  void setDword(std::string_view name, uint32_t v);
  void setText(std::string_view name, std::string v);
  void erase(std::string_view name);
  // Writes the record when it was changed; until then nothing is on disk.
  // Synced as sync says (writeAtomic).
  Error close(Sync sync = Sync::before);
  // close without a sync: *fd is the new file, open for the caller's sync
  // (syncAt), or -1 when nothing was written.
  Error closeOpen(int* fd);
  // Writes the record as it is now beside the file, for commitStaged
  // (system_files.h) to put in place later; the file stays as it was.
  Error stage() const;
  const std::string& path() const { return path_; }

  const kolv::json::Value& values() const { return values_; }

 private:
  std::string path_;
  kolv::json::Value values_ = kolv::json::Value::object();
  bool changed_ = false;
};

std::string settingsFile(const std::string& users, const std::string& sid);

}  // namespace kolvd
