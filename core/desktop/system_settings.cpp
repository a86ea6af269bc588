/*
 * Keeps each person's settings as a small JSON object in a file named after their SID. A record is
 * loaded whole into memory, by open after checks on the user and the folder or by read without
 * them; the setters change only that copy and mark it, and one of the closing calls writes it out.
 * Changes that are never closed or staged are lost with the object.
 */
#include "desktop/system_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "desktop/system_files.h"

namespace kolvd {

namespace json = kolv::json;

std::string sidOfUid(uid_t uid) {
  return uid == 0 ? "S-1-5-18" : "S-1-22-1-" + std::to_string(uid);
}

// Takes exactly the texts sidOfUid produces, so each user has one spelling and one file:
// "S-1-22-1-1000" gives 1000, while "S-1-22-1-01000" and "S-1-22-1-0" are refused.
std::optional<uid_t> uidOfSid(std::string_view sid) {
  if (sid == "S-1-5-18") return 0;
  constexpr std::string_view prefix = "S-1-22-1-";
  if (!sid.starts_with(prefix)) return std::nullopt;
  std::string_view digits = sid.substr(prefix.size());
  if (digits.empty() || digits.size() > 10 || digits[0] == '0') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The largest 32-bit value is refused because, as a uid, it is -1, which system calls take to
  // mean no user.
  if (ec != std::errc() || p != digits.data() + digits.size() || v > UINT32_MAX - 1)
    return std::nullopt;
  return static_cast<uid_t>(v);
}

std::string settingsFile(const std::string& users, const std::string& sid) {
  return users + "/" + sid + ".json";
}

namespace {

// Only the daemon's user may write the folder, or a record could be swapped
// under it; the folder must be readable by all for the people's own reads.
Error ownFolder(const std::string& path) {
  // lstat looks at the link itself, so a symbolic link counts as a non-directory and is removed,
  // not followed.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return sysError("remove", path, errno);
  }
  if (Error e = makeFolders(path)) return e;
  // Looked at again because the folder may have just been made. The owner and the group and other
  // write bits (022) are judged before the mode is set to 0755, so a folder others could write to
  // is refused, not repaired.
  if (::lstat(path.c_str(), &st) != 0) return sysError("stat", path, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
    return "the settings folder " + path + " is not the daemon's";
  if ((st.st_mode & 0777) != 0755 && ::chmod(path.c_str(), 0755) != 0)
    return sysError("chmod", path, errno);
  return {};
}

// A missing or undecodable record, or one that is not an object, becomes an empty object, so the
// callers can always look up and set values.
json::Value load(const std::string& path) {
  auto text = readWhole(path);
  if (!text.ok()) return json::Value::object();
  auto v = json::decode(*text);
  if (!v || !v->isObject()) return json::Value::object();
  return std::move(*v);
}

}  // namespace

Result<InternetSettings> InternetSettings::open(const SettingsPlace& place,
                                                const std::string& sid) {
  auto uid = uidOfSid(sid);
  if (!uid)
    return Error("the settings of " + sid + " cannot be opened: not a user of this computer");
  if (*uid != 0) {
    struct stat st {};
    std::string session = place.runUser + "/" + std::to_string(*uid);
    if (::stat(session.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return Error("the settings of " + sid + " cannot be opened: the user is not logged on");
  }
  if (Error e = ownFolder(place.users)) return e;
  InternetSettings s;
  s.path_ = settingsFile(place.users, sid);
  s.values_ = load(s.path_);
  return s;
}

InternetSettings InternetSettings::read(const std::string& users, const std::string& sid) {
  InternetSettings s;
  s.path_ = settingsFile(users, sid);
  s.values_ = load(s.path_);
  return s;
}

std::optional<uint64_t> InternetSettings::integer(std::string_view name) const {
  const json::Value* v = values_.find(name);
  if (!v || !v->isNumber()) return std::nullopt;
  const std::string& t = v->numberText();
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The whole number text must be consumed, so 1.5, 1e3 and -1 all give nullopt instead of a
  // partial value.
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return n;
}

std::optional<std::string> InternetSettings::text(std::string_view name) const {
  const json::Value* v = values_.find(name);
  if (!v || !v->isString()) return std::nullopt;
  return v->str();
}

void InternetSettings::setDword(std::string_view name, uint32_t v) {
  values_.set(name, json::Value(v));
  changed_ = true;
}

void InternetSettings::setText(std::string_view name, std::string v) {
  values_.set(name, json::Value(std::move(v)));
  changed_ = true;
}

void InternetSettings::erase(std::string_view name) {
  if (values_.erase(name)) changed_ = true;
}

// The mark is cleared only after a successful write, so a failed close can be tried again.
Error InternetSettings::close(Sync sync) {
  if (!changed_) return {};
  if (Error e = writeAtomic(path_, json::encode(values_), 0644, sync)) return e;
  changed_ = false;
  return {};
}

// A result of -1 has two meanings, told apart by the returned error: empty when nothing had
// changed, set when the write failed.
Error InternetSettings::closeOpen(int* fd) {
  *fd = -1;
  if (!changed_) return {};
  Error error;
  *fd = writeAtomicOpen(path_, json::encode(values_), 0644, &error);
  if (*fd < 0) return error;
  changed_ = false;
  return {};
}

// Writes even when nothing has changed and leaves the mark alone, so a later close still writes.
Error InternetSettings::stage() const { return stageAtomic(path_, json::encode(values_), 0644); }

}  // namespace kolvd
