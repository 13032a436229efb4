// The registry: keys and values in memory.
#include <cstring>
#include <map>

#include "platform/win/internal.h"
#include "platform/win/winreg.h"

using namespace kxsim;
using namespace kxsim::detail;

namespace {

// Keeps a registry in a two-level map, from key path to value name to typed bytes, and serves it
// through the Win32 calls and through direct helpers for tests. The A and W entry points turn
// their text into UTF-8 and meet in open_key, query and set_value, which first ask for an injected
// fault and then resolve the handle to a full path. Paths and value names are lower-cased for each
// lookup, so case does not matter. One mutex guards the map, and a default value is seeded on
// first use after start or reset.
struct Value {
  DWORD type;
  std::vector<BYTE> data;
};
// Guards g_keys and g_seeded. It is not recursive, so a function that holds it must not call
// registry_set or another function that locks it.
std::mutex g_mu;
std::map<std::string, std::map<std::string, Value>> g_keys;  // lower-case key path -> lower-case value name
bool g_seeded = false;

constexpr const char* kGraphics = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";

// The caller must hold g_mu. Since the flag stays set, a test can delete the seeded key without
// the next access bringing it back; reset_registry clears the flag.
void seed_locked() {
  if (g_seeded) return;
  g_seeded = true;
  DWORD two = 2;
  g_keys[lower(kGraphics)]["hwschmode"] = Value{REG_DWORD, std::vector<BYTE>(reinterpret_cast<BYTE*>(&two),
                                                                             reinterpret_cast<BYTE*>(&two) + 4)};
}

// Returns "" for anything but these four values, which callers read as "an opened handle, look it
// up". A sign-extended 64-bit form of the constants would not match.
std::string root_name(HKEY k) {
  auto v = reinterpret_cast<uintptr_t>(k);
  switch (v) {
    case 0x80000000u: return "HKCR";
    case 0x80000001u: return "HKCU";
    case 0x80000002u: return "HKLM";
    case 0x80000003u: return "HKU";
    default: return "";
  }
}
// Brings test paths and API paths to one spelling: "HKEY_LOCAL_MACHINE/Software/" becomes
// "HKLM\Software". Letter case is kept here and callers lower it.
std::string normalise(std::string key) {
  std::replace(key.begin(), key.end(), '/', '\\');
  while (!key.empty() && key.back() == '\\') key.pop_back();
  // 18 is the length of "HKEY_LOCAL_MACHINE". The other long root names are left as they are, so
  // tests have to write them in short form.
  if (istarts_with(key, "HKEY_LOCAL_MACHINE")) key = "HKLM" + key.substr(18);
  return key;
}

// A handle stores a path, not a pointer into the map. It survives deletion of its key: a query
// then reports ERROR_FILE_NOT_FOUND, while setting a value creates the key again.
struct KeyObj : Object {
  std::string path;
  REGSAM sam;
};

// The full path of `sub` under `key`, or "" when `key` is not a key.
std::string path_of(HKEY key, const std::string& sub, REGSAM* sam) {
  std::string base = root_name(key);
  // Predefined roots carry no access mask of their own and count as fully open; an opened key
  // overrides this with the mask it was opened with.
  if (sam) *sam = KEY_ALL_ACCESS;
  if (base.empty()) {
    auto k = lookup_as<KeyObj>(key);
    if (!k) return "";
    base = k->path;
    if (sam) *sam = k->sam;
  }
  return normalise(sub.empty() ? base : base + "\\" + sub);
}

LSTATUS open_key(const char* fn, HKEY key, const std::string& sub, REGSAM sam, PHKEY out, bool create,
                 LPDWORD disposition) {
  uint32_t e;
  if (fault(fn, sub, &e)) return static_cast<LSTATUS>(e);
  if (!out) return ERROR_INVALID_PARAMETER;
  std::string p = path_of(key, sub, nullptr);
  if (p.empty()) return ERROR_INVALID_HANDLE;
  {
    std::lock_guard lk(g_mu);
    seed_locked();
    // Taken before the insert below, because the disposition must tell whether the key was there
    // before this call.
    bool exists = g_keys.count(lower(p));
    if (!exists && !create) return ERROR_FILE_NOT_FOUND;
    // The bare subscript inserts a key without values. Parents get no entry of their own: creating
    // HKLM\A\B does not make HKLM\A openable.
    if (!exists) g_keys[lower(p)];
    if (disposition) *disposition = exists ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
  }
  auto k = std::make_shared<KeyObj>();
  k->path = p;
  k->sam = sam;
  *out = reinterpret_cast<HKEY>(add_handle(k));
  return ERROR_SUCCESS;
}

LSTATUS query(const char* fn, HKEY key, const std::string& sub, const std::string& name, DWORD want_flags,
              LPDWORD type, LPBYTE data, LPDWORD size) {
  uint32_t e;
  if (fault(fn, name, &e)) return static_cast<LSTATUS>(e);
  std::string p = path_of(key, sub, nullptr);
  if (p.empty()) return ERROR_INVALID_HANDLE;
  std::lock_guard lk(g_mu);
  seed_locked();
  auto k = g_keys.find(lower(p));
  if (k == g_keys.end()) return ERROR_FILE_NOT_FOUND;
  auto v = k->second.find(lower(name));
  if (v == k->second.end()) return ERROR_FILE_NOT_FOUND;
  // RegQueryValueEx passes 0 and accepts any type. With a narrower filter, just REG_DWORD,
  // REG_QWORD and REG_SZ can match, and other stored types are refused.
  if (want_flags && want_flags != RRF_RT_ANY) {
    bool ok = (v->second.type == REG_DWORD && (want_flags & RRF_RT_REG_DWORD)) ||
              (v->second.type == REG_QWORD && (want_flags & RRF_RT_REG_QWORD)) ||
              (v->second.type == REG_SZ && (want_flags & RRF_RT_REG_SZ));
    if (!ok) return 1630;  // ERROR_UNSUPPORTED_TYPE
  }
  if (type) *type = v->second.type;
  DWORD n = static_cast<DWORD>(v->second.data.size());
  // Without a buffer the call is a size probe and succeeds even if size is null too.
  if (!data) {
    if (size) *size = n;
    return ERROR_SUCCESS;
  }
  if (!size) return ERROR_INVALID_PARAMETER;
  // The capacity must be read before size is overwritten with the needed length. For a 4-byte
  // value and a capacity of 2, the caller gets ERROR_MORE_DATA, size 4 and an untouched buffer.
  DWORD cap = *size;
  *size = n;
  if (cap < n) return ERROR_MORE_DATA;
  std::memcpy(data, v->second.data.data(), n);
  return ERROR_SUCCESS;
}

LSTATUS set_value(const char* fn, HKEY key, const std::string& name, DWORD type, const BYTE* data, DWORD size) {
  uint32_t e;
  if (fault(fn, name, &e)) return static_cast<LSTATUS>(e);
  REGSAM sam;
  std::string p = path_of(key, "", &sam);
  if (p.empty()) return ERROR_INVALID_HANDLE;
  if (!(sam & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  std::lock_guard lk(g_mu);
  seed_locked();
  // Replaces type and data together, and creates the value if it is new.
  g_keys[lower(p)][lower(name)] = Value{type, std::vector<BYTE>(data, data + size)};
  return ERROR_SUCCESS;
}

}  // namespace

namespace kxsim {
// Bypasses handles, access masks and injected faults, so a test can prepare state that the code
// under test could not write itself.
void registry_set(const std::string& key, const std::string& name, DWORD type, std::vector<BYTE> data) {
  std::lock_guard lk(g_mu);
  seed_locked();
  g_keys[lower(normalise(key))][lower(name)] = Value{type, std::move(data)};
}
void registry_set_dword(const std::string& key, const std::string& name, DWORD v) {
  auto* b = reinterpret_cast<BYTE*>(&v);
  registry_set(key, name, REG_DWORD, std::vector<BYTE>(b, b + 4));
}
std::optional<DWORD> registry_get_dword(const std::string& key, const std::string& name) {
  std::lock_guard lk(g_mu);
  seed_locked();
  auto k = g_keys.find(lower(normalise(key)));
  if (k == g_keys.end()) return std::nullopt;
  auto v = k->second.find(lower(name));
  // A value of another type or length counts as absent instead of being converted.
  if (v == k->second.end() || v->second.type != REG_DWORD || v->second.data.size() != 4) return std::nullopt;
  DWORD x;
  std::memcpy(&x, v->second.data.data(), 4);
  return x;
}
void registry_delete_key(const std::string& key) {
  std::lock_guard lk(g_mu);
  seed_locked();
  // Removes exactly one path. Subkeys are separate entries in the map and stay.
  g_keys.erase(lower(normalise(key)));
}
namespace detail {
void reset_registry() {
  std::lock_guard lk(g_mu);
  g_keys.clear();
  // Cleared along with the map so that the next access seeds the default again.
  g_seeded = false;
}
}  // namespace detail
}  // namespace kxsim

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR sub, DWORD, REGSAM sam, PHKEY out) {
  return open_key("RegOpenKeyExA", key, sub ? sub : "", sam, out, false, nullptr);
}
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR sub, DWORD, REGSAM sam, PHKEY out) {
  return open_key("RegOpenKeyExW", key, u8_of(sub), sam, out, false, nullptr);
}
LSTATUS RegCreateKeyExA(HKEY key, LPCSTR sub, DWORD, LPSTR, DWORD, REGSAM sam, LPSECURITY_ATTRIBUTES, PHKEY out,
                        LPDWORD disposition) {
  return open_key("RegCreateKeyExA", key, sub ? sub : "", sam, out, true, disposition);
}
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR sub, DWORD, LPWSTR, DWORD, REGSAM sam, LPSECURITY_ATTRIBUTES, PHKEY out,
                        LPDWORD disposition) {
  return open_key("RegCreateKeyExW", key, u8_of(sub), sam, out, true, disposition);
}
LSTATUS RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) {
  return query("RegQueryValueExA", key, "", name ? name : "", 0, type, data, size);
}
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) {
  return query("RegQueryValueExW", key, "", u8_of(name), 0, type, data, size);
}
LSTATUS RegGetValueA(HKEY key, LPCSTR sub, LPCSTR name, DWORD flags, LPDWORD type, PVOID data, LPDWORD size) {
  // The mask drops flag bits that do not name a type, so they cannot switch on the type filter in
  // query.
  return query("RegGetValueA", key, sub ? sub : "", name ? name : "", flags & RRF_RT_ANY, type,
               static_cast<LPBYTE>(data), size);
}
LSTATUS RegGetValueW(HKEY key, LPCWSTR sub, LPCWSTR name, DWORD flags, LPDWORD type, PVOID data, LPDWORD size) {
  return query("RegGetValueW", key, u8_of(sub), u8_of(name), flags & RRF_RT_ANY, type, static_cast<LPBYTE>(data),
               size);
}
LSTATUS RegSetValueExA(HKEY key, LPCSTR name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  return set_value("RegSetValueExA", key, name ? name : "", type, data, size);
}
LSTATUS RegSetValueExW(HKEY key, LPCWSTR name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  return set_value("RegSetValueExW", key, u8_of(name), type, data, size);
}
LSTATUS RegCloseKey(HKEY key) {
  // Predefined roots have no handle object behind them, so closing one succeeds and changes
  // nothing.
  if (!root_name(key).empty()) return ERROR_SUCCESS;
  if (!lookup_as<KeyObj>(key)) return ERROR_INVALID_HANDLE;
  remove_handle(key);
  return ERROR_SUCCESS;
}
