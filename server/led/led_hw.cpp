/*
 * Carries LED settings to the hardware in two ways: masked writes to PCI configuration space, and
 * IPMI requests to the BMC through the Microsoft_IPMI class of WMI. The IPMI functions share one
 * connection in g_ipmi, guarded by a recursive mutex. ipmi_cmdraw_ms opens it when it is closed,
 * and ipmi_request sends one request and then closes it again. The enable command and the drive
 * state both go through ipmi_request. Only the server type outlives a request, until
 * reset_dell_server_type clears it.
 */
#include "server/led/led_hw.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include "platform/win/wbem.h"
#include "server/os/os_text.h"
#include "server/os/wmi.h"
#include "spdlog/spdlog.h"

// ---- PCI configuration space -----------------------------------------------------

int pci_config_rmw(const std::shared_ptr<KovexHandle>& handle, PciAddress bdf, uint32_t offset, uint32_t mask,
                   uint32_t value, uint32_t width) {
  // Indexed by the width in bytes, so the check below has to come before any use; the empty names
  // fill the places of 0 and 3.
  static constexpr const char* kWidthName[] = {"", "byte", "word", "", "long"};
  if (width != 1 && width != 2 && width != 4) {
    spdlog::error("Not a supported width: {}", width);
    return -22;
  }
  try {
    PciConfigAccessor acc(bdf, handle);
    // The largest value of the width: 0xFF for 1, 0xFFFF for 2. Width 4 is apart because shifting
    // a 32-bit value by 32 is undefined.
    const uint32_t ones = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    uint32_t next = value & ones;
    // A full 32-bit mask replaces the register without reading it. The test is the same for each
    // width, so a byte write with mask 0xFF still reads first.
    if (mask != 0xFFFFFFFFu) {
      uint32_t old = width == 1 ? acc.read8(offset) : width == 2 ? acc.read16(offset) : acc.read32(offset);
      // All ones is what a failed read gives: nothing is written on it.
      if (old == ones) {
        spdlog::error("Read PCI configure space error({}): {}", kWidthName[width], offset);
        return -5;
      }
      // Bits in the mask come from value, the others from the register: value 0x05, mask 0x0F and
      // old 0xA3 give 0xA5.
      next = (value & mask) | (old & ~mask & ones);
    }
    int rc = width == 1   ? acc.write8(offset, static_cast<uint8_t>(next))
             : width == 2 ? acc.write16(offset, static_cast<uint16_t>(next))
                          : acc.write32(offset, next);
    if (rc != 0) {
      spdlog::error("Write PCI configure space error({}): {}", kWidthName[width], offset);
      return -5;
    }
    return 0;
  } catch (const std::exception& e) {
    spdlog::error("{}", e.what());
    return -5;
  }
}

// ---- IPMI through WMI --------------------------------------------------------------

namespace {

// The connection that ipmi_open_ms builds. The pointers and instance_path are usable only while
// opened is true; server_type does not depend on it.
struct IpmiState {
  bool opened = false;
  IWbemLocator* locator = nullptr;
  IWbemServices* services = nullptr;
  IWbemClassObject* cls = nullptr;
  IEnumWbemClassObject* instances = nullptr;
  IWbemClassObject* instance = nullptr;
  // The instance's relative path, which ExecMethod needs to address it.
  std::u16string instance_path;
  uint8_t server_type = 0;  // Dell server type; 0 until the BMC told it
};

// Requests must not overlap: one lock around each request and its release.
std::recursive_mutex g_ipmi_mutex;
// The mutex above is recursive because dell_set_drive_state holds it over several requests, while
// each function it calls down to ipmi_open_ms locks it again.
IpmiState g_ipmi;

// Owns one BSTR for a scope. It cannot be copied, since two owners would free the same string.
struct Bstr {
  BSTR s;
  explicit Bstr(const std::u16string& text) : s(SysAllocString(text.c_str())) {}
  ~Bstr() { SysFreeString(s); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
};

template <class T>
void release(T*& p) {
  // Sets the pointer to null as well, so releasing twice does nothing; the cleanup after a
  // half-finished open relies on that.
  if (p) p->Release();
  p = nullptr;
}

// What ipmi_open_ms acquired, released in reverse order; COM goes last.
void release_objects() {
  // Leaves opened and server_type alone: ipmi_release_ms clears the first, and the second stays
  // known for later requests.
  g_ipmi.instance_path.clear();
  release(g_ipmi.instance);
  release(g_ipmi.instances);
  release(g_ipmi.cls);
  release(g_ipmi.services);
  release(g_ipmi.locator);
}

// Accepts each integer type in which a property may arrive and widens it. Any other type, an empty
// value included, gives false and leaves out untouched.
bool variant_integer(const VARIANT& v, int64_t* out) {
  switch (v.vt) {
    case VT_UI1: *out = v.bVal; return true;
    case VT_I2: *out = v.iVal; return true;
    case VT_UI2: *out = v.uiVal; return true;
    case VT_I4:
    case VT_INT: *out = v.lVal; return true;
    case VT_UI4:
    case VT_UINT: *out = v.ulVal; return true;
    case VT_I8: *out = v.llVal; return true;
    case VT_UI8: *out = static_cast<int64_t>(v.ullVal); return true;
    default: return false;
  }
}

const char* wbem_error_name(HRESULT hr) {
  static constexpr const char* kNames[] = {
      "WBEM_E_FAILED",        "WBEM_E_NOT_FOUND",      "WBEM_E_ACCESS_DENIED",    "WBEM_E_PROVIDER_FAILURE",
      "WBEM_E_TYPE_MISMATCH", "WBEM_E_OUT_OF_MEMORY",  "WBEM_E_INVALID_CONTEXT", "WBEM_E_INVALID_PARAMETER",
      "WBEM_E_NOT_AVAILABLE", "WBEM_E_CRITICAL_ERROR",
  };
  uint32_t code = static_cast<uint32_t>(hr);
  // The names stand in the order of the codes, without gaps: 0x80041003 has index 2,
  // WBEM_E_ACCESS_DENIED. Other codes give an empty text.
  if (code >= 0x80041001u && code <= 0x8004100Au) return kNames[code - 0x80041001u];
  return "";
}

HRESULT put_u8(IWbemClassObject* obj, const char16_t* name, uint8_t value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UI1;
  v.bVal = value;
  return obj->Put(name, 0, &v, 0);
}

// One request and the release that follows it, as every user here does.
// `resp` holds `capacity` bytes: the answer, zero past it.
int ipmi_request(uint8_t netfn, uint8_t cmd, const std::vector<uint8_t>& data, std::vector<uint8_t>* resp,
                 int capacity, uint8_t* ccode) {
  std::lock_guard lock(g_ipmi_mutex);
  // Zeroing the full capacity lets callers read a fixed position, such as resp[10], even when the
  // answer was shorter or the request failed.
  resp->assign(static_cast<size_t>(capacity), 0);
  int len = capacity;
  *ccode = 0;
  // Here the command comes before the network function, the reverse of this function's own
  // parameters.
  int rc = ipmi_cmdraw_ms(cmd, netfn, 0, 0x20, data.data(), static_cast<int>(data.size()), resp->data(), &len,
                          ccode);
  // Also runs after a failed request, so a broken connection is not kept; if the open itself
  // failed, it does nothing.
  ipmi_release_ms();
  // A completion code other than 0 does not change rc, so callers have to test both.
  if (rc < 0 || *ccode != 0) spdlog::debug("Send IPMI raw command failed. rc = {}, ccode = {}", rc, *ccode);
  return rc;
}

}  // namespace

// Expects a closed connection, since it overwrites the pointers in g_ipmi; ipmi_cmdraw_ms tests
// opened before calling it. Returns 0 or -1, and after a failure nothing stays acquired.
int ipmi_open_ms() {
  std::lock_guard lock(g_ipmi_mutex);
  // A thread that already has COM in this mode gets S_FALSE, which counts as success and still
  // needs its own CoUninitialize. A thread set up for another mode fails here.
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return -1;
  // wmi_connect uninitialises COM itself when it fails.
  if (wmi_connect(&g_ipmi.locator, &g_ipmi.services, u"ROOT\\WMI") != 0) return -1;
  // For failures once wmi_connect has succeeded: the interfaces must be released while COM is
  // still initialised.
  auto fail = [] {
    release_objects();
    CoUninitialize();
    return -1;
  };
  {
    Bstr cls(u"Microsoft_IPMI");
    if (FAILED(g_ipmi.services->GetObject(cls.s, 0, nullptr, &g_ipmi.cls, nullptr)) || !g_ipmi.cls) return fail();
  }
  {
    Bstr cls(u"microsoft_ipmi");
    if (FAILED(g_ipmi.services->CreateInstanceEnum(cls.s, 0, nullptr, &g_ipmi.instances)) || !g_ipmi.instances)
      return fail();
  }
  ULONG returned = 0;
  // Takes the first instance only, and waits for it without a time limit.
  g_ipmi.instances->Next(WBEM_INFINITE, 1, &g_ipmi.instance, &returned);
  if (returned == 0 || !g_ipmi.instance) {
    g_ipmi.instance = nullptr;
    return fail();
  }
  VARIANT path;
  VariantInit(&path);
  if (FAILED(g_ipmi.instance->Get(u"__RelPath", 0, &path, nullptr, nullptr)) || path.vt != VT_BSTR ||
      !path.bstrVal) {
    VariantClear(&path);
    return fail();
  }
  // The text has to be copied before VariantClear frees it.
  g_ipmi.instance_path.assign(path.bstrVal, SysStringLen(path.bstrVal));
  VariantClear(&path);
  // Set last, so that opened also means that every pointer and the path are filled in.
  g_ipmi.opened = true;
  return 0;
}

void ipmi_release_ms() {
  std::lock_guard lock(g_ipmi_mutex);
  if (!g_ipmi.opened) return;
  release_objects();
  // COM counts its initialisations per thread, so this must run on the thread that opened the
  // connection. ipmi_request sees to that by sending and releasing in one call under the lock.
  CoUninitialize();
  g_ipmi.opened = false;
}

// Returns 0 once an answer arrived, even one whose completion code reports an error, and -1 when
// the exchange itself failed. resp_len goes in as the capacity of resp and comes back as the
// number of data bytes. The connection stays open; closing it is up to the caller.
int ipmi_cmdraw_ms(uint8_t cmd, uint8_t netfn, uint8_t lun, uint8_t responder, const uint8_t* data, int count,
                   uint8_t* resp, int* resp_len, uint8_t* ccode) {
  std::lock_guard lock(g_ipmi_mutex);
  if (!g_ipmi.opened && ipmi_open_ms() != 0) return -1;
  if (count < 0 || (count > 0 && !data)) return -1;

  IWbemClassObject* sig = nullptr;
  if (FAILED(g_ipmi.cls->GetMethod(u"RequestResponse", 0, &sig, nullptr)) || !sig) return -1;
  IWbemClassObject* in = nullptr;
  // The method's signature serves as a template: the arguments are put into an instance spawned
  // from it.
  HRESULT hr = sig->SpawnInstance(0, &in);
  sig->Release();
  if (FAILED(hr) || !in) return -1;
  // Holds a reference to the pointer and releases the object on each return below.
  struct InGuard {
    IWbemClassObject*& p;
    ~InGuard() { release(p); }
  } in_guard{in};

  if (FAILED(put_u8(in, u"Command", cmd)) || FAILED(put_u8(in, u"NetworkFunction", netfn)) ||
      FAILED(put_u8(in, u"Lun", lun)) || FAILED(put_u8(in, u"ResponderAddress", responder)))
    return -1;
  VARIANT size;
  VariantInit(&size);
  size.vt = VT_I4;
  size.lVal = count;
  if (FAILED(in->Put(u"RequestDataSize", 0, &size, 0))) return -1;

  // Zero bytes of data still make an array, an empty one, so RequestData is set for each request.
  SAFEARRAYBOUND bound{static_cast<ULONG>(count), 0};
  SAFEARRAY* bytes = SafeArrayCreate(VT_UI1, 1, &bound);
  if (!bytes) {
    std::printf("ipmi_cmdraw_ms: SafeArrayCreate failed\n");
    return -1;
  }
  for (LONG i = 0; i < count; ++i) {
    uint8_t b = data[i];
    SafeArrayPutElement(bytes, &i, &b);
  }
  VARIANT request;
  VariantInit(&request);
  request.vt = VT_ARRAY | VT_UI1;
  request.parray = bytes;
  hr = in->Put(u"RequestData", 0, &request, 0);
  // Clearing the variant destroys the array it took over, so this comes before the result of Put
  // is tested and covers both outcomes.
  VariantClear(&request);
  if (FAILED(hr)) {
    std::printf("Put(RequestData) error %x\n", static_cast<unsigned>(hr));
    return -1;
  }

  IWbemClassObject* out = nullptr;
  {
    Bstr path(g_ipmi.instance_path);
    Bstr method(u"RequestResponse");
    hr = g_ipmi.services->ExecMethod(path.s, method.s, 0, nullptr, in, &out, nullptr);
  }
  if (FAILED(hr) || !out) {
    std::printf("ipmi_cmdraw_ms: RequestResponse error %x %s\n", static_cast<unsigned>(hr), wbem_error_name(hr));
    release(out);
    return -1;
  }
  struct OutGuard {
    IWbemClassObject*& p;
    ~OutGuard() { release(p); }
  } out_guard{out};

  VARIANT v;
  VariantInit(&v);
  int64_t code = 0, reported = 0;
  bool ok = SUCCEEDED(out->Get(u"CompletionCode", 0, &v, nullptr, nullptr)) && variant_integer(v, &code);
  VariantClear(&v);
  if (!ok) return -1;
  *ccode = static_cast<uint8_t>(code);
  ok = SUCCEEDED(out->Get(u"ResponseDataSize", 0, &v, nullptr, nullptr)) && variant_integer(v, &reported);
  VariantClear(&v);
  if (!ok) return -1;

  // The completion code is the first byte of ResponseData.
  int n = reported > 1 ? static_cast<int>(std::min<int64_t>(reported - 1, 0x7FFFFFFF)) : 0;
  if (n > *resp_len) n = *resp_len;
  *resp_len = n;
  // Response data that cannot be read leaves the buffer as it was.
  if (SUCCEEDED(out->Get(u"ResponseData", 0, &v, nullptr, nullptr)) && v.vt == (VT_ARRAY | VT_UI1) && v.parray) {
    LONG lb = 0, ub = -1;
    SafeArrayGetLBound(v.parray, 1, &lb);
    SafeArrayGetUBound(v.parray, 1, &ub);
    // Never read past the array, whatever ResponseDataSize says.
    const int have = std::max(0, static_cast<int>(ub - lb));
    for (int i = 0; i < std::min(n, have); ++i) {
      LONG idx = lb + 1 + i;
      uint8_t b = 0;
      SafeArrayGetElement(v.parray, &idx, &b);
      resp[i] = b;
    }
  }
  VariantClear(&v);
  return 0;
}

// ---- the enable command ----------------------------------------------------------

namespace {

struct RawCommand {
  uint8_t netfn = 0, cmd = 0;
  std::vector<uint8_t> data;
};

// "" and the commands, or what is wrong with the text.
std::string parse_enable_cmd(const std::string& text, std::vector<RawCommand>* out) {
  // Drops empty parts, so repeated blanks do no harm and "&&" separates commands just as "&" does.
  auto split = [](const std::string& s, auto is_sep) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : s) {
      if (is_sep(c)) {
        if (!cur.empty()) parts.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(c);
      }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
  };
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  // The text "ipmitool raw 0x30 0xce" becomes network function 0x30 and command 0xCE without data;
  // further numbers would be the data bytes.
  std::vector<RawCommand> cmds;
  for (const std::string& line : split(text, [](char c) { return c == '&'; })) {
    std::vector<uint32_t> numbers;
    for (const std::string& word : split(line, blank)) {
      if (word.rfind("ipmitool", 0) == 0 || word.rfind("raw", 0) == 0) continue;
      // A bare "0x" is too short to count as hexadecimal, so it is read as decimal and refused at
      // the x.
      bool hex = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
      const std::string digits = hex ? word.substr(2) : word;
      uint64_t v = 0;
      // At most eight digits, which keeps a hexadecimal or a decimal number within 32 bits.
      bool ok = !digits.empty() && digits.size() <= 8;
      for (char c : digits) {
        int d = (c >= '0' && c <= '9')                 ? c - '0'
                : hex && c >= 'a' && c <= 'f'          ? c - 'a' + 10
                : hex && c >= 'A' && c <= 'F'          ? c - 'A' + 10
                                                       : -1;
        if (d < 0) {
          ok = false;
          break;
        }
        v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
      }
      if (!ok) return "\"" + word + "\" is not a number";
      numbers.push_back(static_cast<uint32_t>(v));
    }
    if (numbers.empty()) continue;  // only "ipmitool raw" or blanks
    if (numbers.size() < 2) return "a command needs a network function and a command number";
    RawCommand rc;
    rc.netfn = static_cast<uint8_t>(numbers[0]);
    rc.cmd = static_cast<uint8_t>(numbers[1]);
    for (size_t i = 2; i < numbers.size(); ++i) rc.data.push_back(static_cast<uint8_t>(numbers[i]));
    cmds.push_back(std::move(rc));
  }
  // Reached only when the whole text was understood, so a caller does not get part of the
  // commands. out is null when the text is only being checked.
  if (out) *out = std::move(cmds);
  return "";
}

}  // namespace

// Uses the same parser as run_ipmi_enable_cmd, so a text that passes here is not refused there
// with -22.
std::string check_ipmi_enable_cmd(const std::string& command) { return parse_enable_cmd(command, nullptr); }

// The text is parsed in full before anything is sent, so a mistake in the last command keeps the
// first from running. A text without commands sends nothing and returns 0.
int run_ipmi_enable_cmd(const std::string& command) {
  std::vector<RawCommand> cmds;
  std::string problem = parse_enable_cmd(command, &cmds);
  if (!problem.empty()) {
    spdlog::error("LED enable command \"{}\": {}", command, problem);
    return -22;
  }
  int result = 0;
  for (const RawCommand& c : cmds) {
    std::vector<uint8_t> resp;
    uint8_t ccode = 0;
    int rc = ipmi_request(c.netfn, c.cmd, c.data, &resp, 256, &ccode);
    if (rc < 0 || ccode != 0) result = -5;  // the rest is still sent
  }
  return result;
}

// ---- Dell drive state --------------------------------------------------------------

namespace kovex {
// Makes the next dell_set_drive_state ask the BMC for the type again.
void reset_dell_server_type() {
  std::lock_guard lock(g_ipmi_mutex);
  g_ipmi.server_type = 0;
}
}  // namespace kovex

// Returns 0 on each path; failures show only in the log. Three steps: learn the server type unless
// it is known, ask for the bay and slot of the PCI device, then set the state for that bay and
// slot.
int dell_set_drive_state(uint8_t bus, uint8_t device, uint8_t function, uint16_t state) {
  std::lock_guard lock(g_ipmi_mutex);
  // Each answer is read from a buffer of this many bytes, whatever the BMC
  // wrote into it; every step decides by the request's own result and the
  // bytes it reads. A refused drive map is no map: its zeroed buffer would
  // name bay 0, slot 0 and light another drive's LED.
  constexpr int kCapacity = 20;
  std::vector<uint8_t> resp;
  uint8_t ccode = 0;

  if (g_ipmi.server_type == 0) {
    if (ipmi_request(0x06, 0x59, {0x00, 0xDD, 0x02, 0x00}, &resp, kCapacity, &ccode) != 0) {
      spdlog::debug("Unable to issue IPMI command GetSystemInfo");
      return 0;
    }
    // A refused request leaves zeros here, and 0 is not among the types below, so nothing is
    // stored and the next call asks again.
    const uint8_t type = resp[10];
    switch (type) {
      case 0x10: case 0x11: case 0x20: case 0x21: case 0x30:
      case 0x31: case 0x40: case 0x41: case 0x50: case 0x51:
        g_ipmi.server_type = type;
        break;
      default:
        spdlog::debug("Unable to determine Dell Server type");
        return 0;
    }
  }
  // The subcommands depend on the server type. Only the types listed above are ever stored, so
  // comparing with 0x11 and 0x21 is enough to part the three groups.
  uint8_t map_sub = 0x37, set_sub = 0x34;
  if (g_ipmi.server_type <= 0x11) {
    map_sub = 0x07;
    set_sub = 0x04;
  } else if (g_ipmi.server_type <= 0x21) {
    map_sub = 0x17;
    set_sub = 0x14;
  }

  // The packed PCI form, device in the upper five bits and function in the lower three: device 3,
  // function 1 is 0x19.
  const uint8_t devfn = static_cast<uint8_t>((device << 3) | (function & 7));
  int rc = ipmi_request(0x30, 0xD5, {0x01, map_sub, 0x06, 0x00, 0x00, 0x00, bus, devfn}, &resp, kCapacity, &ccode);
  if (rc != 0 || ccode != 0 || resp[7] == 0xFF || resp[8] == 0xFF) {
    spdlog::error("Unable to determine the bay and slot of device {:02x}:{:02x}.{:x}", bus, device, function);
    return 0;
  }
  const uint8_t bay = resp[7], slot = resp[8];

  // The state goes low byte first: 0x0102 is sent as 0x02, 0x01. These 12 bytes are then filled up
  // with zeros to 20.
  std::vector<uint8_t> set = {0x00, set_sub, 0x0E, 0x00, 0x00, 0x00, 0x0E, 0x00, bay, slot,
                              static_cast<uint8_t>(state & 0xFF), static_cast<uint8_t>(state >> 8)};
  set.resize(20, 0x00);
  if (ipmi_request(0x30, 0xD5, set, &resp, kCapacity, &ccode) != 0)
    spdlog::error("Unable to set the drive state of device {:02x}:{:02x}.{:x}", bus, device, function);
  return 0;
}
