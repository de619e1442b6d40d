// root\CIMV2: the classes read from this machine (os-release, uname, /proc,
// /sys/class/dmi/id, mounts, statvfs, getifaddrs).
#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include "model.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text.h"

namespace vexa::wmi::detail {

namespace {

namespace vp = vexa::platform;

// The whole of a small /proc or /sys file; false when it cannot be read or
// is larger than any such file should be.
bool ReadSmallFile(const std::string& path, std::string& out) {
  // The 64 KiB cap keeps an unexpectedly large or endless file from being read whole into memory;
  // every /proc and /sys read in this file that goes through ReadSmallFile or ReadValue shares it.
  constexpr std::uint64_t kMaxBytes = 64 * 1024;
  return vp::ReadFileBytes(vp::BytesToWidePath(path), out, kMaxBytes) == vp::kErrorSuccess;
}

// A value file's text without the line break and blanks that end it; false
// when unreadable. Read whole: a value may itself hold a line break.
bool ReadValue(const std::string& path, std::string& out) {
  // Only line breaks, carriage returns and spaces are stripped, and only at the end. A tab or a
  // leading blank stays, so "AMI \n" becomes "AMI" and " x" stays " x".
  if (!ReadSmallFile(path, out)) return false;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
    out.pop_back();
  return true;
}

// Paths are joined under vp::ProcRoot() and vp::SysRoot() rather than fixed "/proc" and "/sys".
// The rest has no leading slash: Proc("meminfo") is ProcRoot() + "/meminfo".
std::string Proc(const std::string& rest) { return vp::ProcRoot() + "/" + rest; }
std::string Sys(const std::string& rest) { return vp::SysRoot() + "/" + rest; }

Variant LineOrNull(const std::string& path) {
  std::string line;
  // Only an unreadable file gives NULL. A readable file that is empty, or holds only blanks, gives
  // an empty text.
  if (!ReadValue(path, line)) return NullValue();
  return TextValue(line);
}

// "MemTotal:  16318232 kB" -> 16318232.
std::map<std::string, unsigned long long> MemInfo() {
  std::map<std::string, unsigned long long> out;
  std::ifstream in(Proc("meminfo"));
  // When meminfo cannot be opened the loop never runs and the map is empty, so MemValue later
  // reads 0 for every key.
  for (std::string line; std::getline(in, line);) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // strtoull skips the blanks after the colon and stops at " kB", so values stay in kB as the
    // file gives them. A line without a colon is skipped, and a repeated key keeps its last value.
    out[line.substr(0, colon)] = std::strtoull(line.c_str() + colon + 1, nullptr, 10);
  }
  return out;
}

std::string OsReleaseValue(const std::string& key) {
  // The second file is tried only when the first cannot be opened. If the first opens but lacks
  // the key, the return at the end of its loop gives "" without looking in /usr/lib/os-release.
  for (const std::string& file :
       {vp::EtcRoot() + "/os-release", std::string("/usr/lib/os-release")}) {
    std::ifstream in(file);
    if (!in) continue;
    for (std::string line; std::getline(in, line);) {
      // The "=" is part of the prefix, so asking for "NAME" never matches a "PRETTY_NAME=" line.
      if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
      std::string value = line.substr(key.size() + 1);
      // Quotes are removed only when the same quote opens and closes the value. "\"Ubuntu 22\""
      // gives Ubuntu 22, while a value like "a\"" is kept as written.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      std::string unescaped;
      for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash is dropped and the character after it is kept as it is, so a\"b gives a"b. A
        // backslash at the very end has no follower and is kept.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        unescaped.push_back(value[i]);
      }
      return unescaped;
    }
    return "";
  }
  return "";
}

std::string KernelRelease() {
  std::string release;
  // An empty osrelease counts as a failure and falls through to uname. When uname also fails the
  // result is "".
  if (ReadValue(Proc("sys/kernel/osrelease"), release) && !release.empty()) return release;
  struct utsname u {};
  return ::uname(&u) == 0 ? u.release : "";
}

std::string Machine() {
  struct utsname u {};
  return ::uname(&u) == 0 ? u.machine : "";
}

bool Is64Bit(const std::string& machine) {
  // Only these five machine names count as 64-bit. Any other string, including "", makes
  // OSArchitecture "32-bit" and AddressWidth 32.
  return machine == "x86_64" || machine == "aarch64" || machine == "ppc64le" ||
         machine == "s390x" || machine == "riscv64";
}

std::uint32_t ProcessCount() {
  std::uint32_t n = 0;
  if (DIR* dir = ::opendir(vp::ProcRoot().c_str())) {
    while (struct dirent* e = ::readdir(dir)) {
      // Only the first character is tested, and pid directories never start with '0'. When
      // ProcRoot cannot be opened the count is 0.
      if (e->d_name[0] >= '1' && e->d_name[0] <= '9') ++n;
    }
    ::closedir(dir);
  }
  return n;
}

std::int64_t BootTime() {
  std::ifstream in(Proc("stat"));
  for (std::string line; std::getline(in, line);) {
    // btime is seconds since the epoch. A missing line gives 0, which OperatingSystem turns into
    // NULL.
    if (line.compare(0, 6, "btime ") == 0) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

Property P(const char* name, CIMTYPE type, Variant value) { return {name, type, std::move(value)}; }
// NumberValue stores CIM_UINT32 as VT_I4, so a count above 2147483647 is held as a negative lVal.
// NumberOf reads it back as unsigned because the property type is CIM_UINT32.
Variant U32(long double v) { return NumberValue(CIM_UINT32, v); }
// 64-bit counts travel as decimal text, the same way NumberValue sends 64-bit types: 16318232
// becomes "16318232".
Variant U64(unsigned long long v) { return TextValue(std::to_string(v)); }

// One record per logical processor of /proc/cpuinfo.
std::vector<std::map<std::string, std::string>> CpuInfo() {
  std::vector<std::map<std::string, std::string>> out;
  std::ifstream in(Proc("cpuinfo"));
  std::map<std::string, std::string> current;
  for (std::string line; std::getline(in, line);) {
    // A line of only spaces or tabs closes the current record. The last record is pushed after the
    // loop when the file has no closing blank line.
    if (line.find_first_not_of(" \t") == std::string::npos) {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    std::string value = line.substr(colon + 1);
    const std::size_t start = value.find_first_not_of(" \t");
    value = start == std::string::npos ? "" : value.substr(start);
    current[key] = value;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::string Field(const std::map<std::string, std::string>& record, const char* key) {
  auto it = record.find(key);
  // An absent key and an empty value both give "", and every caller treats the two the same way.
  return it == record.end() ? "" : it->second;
}

// Physical packages with their logical processors (by "physical id").
std::map<std::string, std::vector<std::map<std::string, std::string>>> Packages() {
  std::map<std::string, std::vector<std::map<std::string, std::string>>> packages;
  for (auto& record : CpuInfo()) {
    // Records without a "physical id", or with an empty one, all join package "0". The map orders
    // ids as text, so ids 0, 1, 2 and 10 come out as 0, 1, 10, 2, and that is the order in which
    // Processor numbers CPU0 to CPU3.
    packages[Field(record, "physical id").empty() ? "0" : Field(record, "physical id")].push_back(
        record);
  }
  return packages;
}

std::uint32_t OnlineProcessors() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 on failure. That case, and 0, are reported as one processor.
  return n > 0 ? static_cast<std::uint32_t>(n) : 1;
}

// One instance built from the properties a query reads: each value is read
// only when its property is wanted.
class Row {
 public:
  // Only a reference to the request is kept, so a Row must not outlive the request it was built
  // from.
  explicit Row(const InstanceRequest& request) : request_(request) {}
  template <typename ReadValue>
  Row& Add(const char* name, CIMTYPE type, ReadValue read) {
    // The reader runs only for a wanted property. Properties appear in the order of the Add calls,
    // and a property that is not wanted is absent from the instance, not NULL.
    if (request_.Wants(name)) out_.push_back({name, type, read()});
    return *this;
  }
  // The instance is moved out, so the Row is empty afterwards and a second Take gives nothing.
  Instance Take() { return std::move(out_); }

 private:
  const InstanceRequest& request_;
  Instance out_;
};

// A value read at most once, on first use.
template <typename T>
class Once {
 public:
  explicit Once(std::function<T()> read) : read_(std::move(read)) {}
  const T& operator*() {
    // The first dereference calls the reader and caches its result, and later ones return the
    // cached value. The reference stays valid as long as the Once object lives.
    if (!value_) value_ = read_();
    return *value_;
  }

 private:
  std::function<T()> read_;
  std::optional<T> value_;
};

unsigned long long MemValue(const std::map<std::string, unsigned long long>& mem,
                            const char* key) {
  const auto it = mem.find(key);
  // A missing key reads as 0, not as NULL, so a meminfo that cannot be opened gives 0 memory.
  return it == mem.end() ? 0 : it->second;
}

std::vector<Instance> OperatingSystem(const InstanceRequest& request) {
  // Version and BuildNumber share one kernel-release read, and the two memory properties share one
  // meminfo parse. Neither source is read when no property that needs it is wanted.
  Once<std::map<std::string, unsigned long long>> mem(MemInfo);
  Once<std::string> release(KernelRelease);
  Row row(request);
  // A missing PRETTY_NAME gives an empty text, not NULL.
  row.Add("Caption", CIM_STRING, [] { return TextValue(OsReleaseValue("PRETTY_NAME")); })
      .Add("Version", CIM_STRING, [&] { return TextValue(*release); })
      .Add("BuildNumber", CIM_STRING, [&] { return TextValue(*release); })
      .Add("OSArchitecture", CIM_STRING,
           [] { return TextValue(Is64Bit(Machine()) ? "64-bit" : "32-bit"); })
      .Add("CSName", CIM_STRING, [] { return TextValue(vp::ComputerName()); })
      .Add("LastBootUpTime", CIM_DATETIME,
           [] {
             const std::int64_t boot = BootTime();
             return boot > 0 ? TextValue(DateTimeText(boot)) : NullValue();
           })
      .Add("TotalVisibleMemorySize", CIM_UINT64, [&] { return U64(MemValue(*mem, "MemTotal")); })
      .Add("FreePhysicalMemory", CIM_UINT64,
           [&] {
             // MemAvailable is preferred and MemFree is the fallback. Both stay in kB, unlike
             // TotalPhysicalMemory in ComputerSystem, which is scaled to bytes.
             return U64((*mem).count("MemAvailable") ? MemValue(*mem, "MemAvailable")
                                                     : MemValue(*mem, "MemFree"));
           })
      .Add("NumberOfProcesses", CIM_UINT32, [] { return U32(ProcessCount()); });
  // Exactly one instance is returned, even when every source was unreadable.
  return {row.Take()};
}

std::vector<Instance> ComputerSystem(const InstanceRequest& request) {
  Once<std::string> domainName([] {
    char domain[256] = {};
    // Passing one byte less than the buffer keeps the zeroed last byte as a terminator. An empty
    // domain or "(none)" becomes "WORKGROUP", and PartOfDomain is then false.
    if (::getdomainname(domain, sizeof domain - 1) == 0 && domain[0] != '\0' &&
        std::strcmp(domain, "(none)") != 0) {
      return std::string(domain);
    }
    return std::string("WORKGROUP");
  });
  Row row(request);
  row.Add("Name", CIM_STRING, [] { return TextValue(vp::ComputerName()); })
      .Add("Domain", CIM_STRING, [&] { return TextValue(*domainName); })
      .Add("Manufacturer", CIM_STRING, [] { return LineOrNull(Sys("class/dmi/id/sys_vendor")); })
      .Add("Model", CIM_STRING, [] { return LineOrNull(Sys("class/dmi/id/product_name")); })
      .Add("SystemType", CIM_STRING,
           [] {
             const std::string machine = Machine();
             // Only x86_64 and aarch64 have their own text. Any other machine name, including
             // riscv64 or "", gives "X86-based PC".
             return TextValue(machine == "x86_64"    ? "x64-based PC"
                              : machine == "aarch64" ? "ARM64-based PC"
                                                     : "X86-based PC");
           })
      .Add("TotalPhysicalMemory", CIM_UINT64,
           [] { return U64(MemValue(MemInfo(), "MemTotal") * 1024ULL); })
      .Add("NumberOfLogicalProcessors", CIM_UINT32, [] { return U32(OnlineProcessors()); })
      .Add("NumberOfProcessors", CIM_UINT32,
           [] {
             // Counting packages rather than records gives the number of physical processors. An
             // unreadable or empty cpuinfo still reports 1.
             return U32(static_cast<long double>(std::max<std::size_t>(Packages().size(), 1)));
           })
      .Add("PartOfDomain", CIM_BOOLEAN,
           [&] { return NumberValue(CIM_BOOLEAN, *domainName != "WORKGROUP"); });
  return {row.Take()};
}

// "mm/dd/yyyy" of the firmware's release date.
Variant BiosDate() {
  std::string date;
  // Only the length is checked here. The slashes are not checked, and non-digits are rejected
  // later by TypedValue's datetime check.
  if (!ReadValue(Sys("class/dmi/id/bios_date"), date) || date.size() != 10) return NullValue();
  // The parts are reordered into yyyymmdd and padded to the 25-character datetime: "03/15/2021"
  // gives "20210315000000.000000+000".
  const std::string text =
      date.substr(6, 4) + date.substr(0, 2) + date.substr(3, 2) + "000000.000000+000";
  Variant out;
  return TypedValue(CIM_DATETIME, text, out) ? out : NullValue();
}

std::vector<Instance> Bios(const InstanceRequest& request) {
  // A firmware value: whether its file was read, and its text.
  using Value = std::pair<bool, std::string>;
  // Each captured file is a string literal, so the inner lambda can safely hold the pointer after
  // the outer call returns.
  auto reader = [](const char* file) {
    return [file] {
      Value v;
      v.first = ReadValue(Sys(file), v.second);
      return v;
    };
  };
  // Both firmware values are shared through Once, so Version reuses the reads made for
  // Manufacturer and SMBIOSBIOSVersion.
  Once<Value> vendor(reader("class/dmi/id/bios_vendor"));
  Once<Value> version(reader("class/dmi/id/bios_version"));
  Row row(request);
  row.Add("Manufacturer", CIM_STRING,
          [&] { return (*vendor).first ? TextValue((*vendor).second) : NullValue(); })
      .Add("SMBIOSBIOSVersion", CIM_STRING,
           [&] { return (*version).first ? TextValue((*version).second) : NullValue(); })
      .Add("Version", CIM_STRING,
           [&] {
             // Version is NULL only when both files are unreadable. With one of them unreadable,
             // its empty text is still joined: vendor "AMI" and version "1.2" give "AMI - 1.2",
             // while a missing vendor gives " - 1.2".
             return (*vendor).first || (*version).first
                        ? TextValue((*vendor).second + " - " + (*version).second)
                        : NullValue();
           })
      .Add("ReleaseDate", CIM_DATETIME, [] { return BiosDate(); })
      .Add("SerialNumber", CIM_STRING,
           [] { return LineOrNull(Sys("class/dmi/id/product_serial")); });
  return {row.Take()};
}

// The request is ignored, so every property is always built.
std::vector<Instance> Processor(const InstanceRequest&) {
  std::vector<Instance> out;
  const std::string machine = Machine();
  // x86_64 maps to 9, aarch64 to 12, any name starting with "arm" to 5, and anything else to 0.
  const std::uint16_t architecture = machine == "x86_64"            ? 9
                                     : machine == "aarch64"         ? 12
                                     : machine.rfind("arm", 0) == 0 ? 5
                                                                    : 0;
  std::string maxFreq;
  long double maxMhz = 0;
  if (ReadValue(Sys("devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"), maxFreq)) {
    // cpuinfo_max_freq is in kHz, so 3600000 gives 3600 MHz. It is read only for cpu0 and then
    // applied to every package.
    maxMhz = std::strtold(maxFreq.c_str(), nullptr) / 1000;
  }
  int index = 0;
  for (auto& [id, records] : Packages()) {
    // front() always exists, because Packages only creates a package when it pushes a record into
    // it.
    const auto& first = records.front();
    const std::string cores = Field(first, "cpu cores");
    const long double mhz =
        maxMhz > 0 ? maxMhz : std::strtold(Field(first, "cpu MHz").c_str(), nullptr);
    std::string name = Field(first, "model name");
    // "Model" with a capital M is a separate key from "model name" and is tried only when "model
    // name" is absent or empty.
    if (name.empty()) name = Field(first, "Model");
    // A cpuinfo with no records gives no instances. NumberOfCores falls back to the number of
    // logical records when "cpu cores" is absent. MaxClockSpeed is floored, so 2399.998 gives
    // 2399.
    out.push_back({
        P("DeviceID", CIM_STRING, TextValue("CPU" + std::to_string(index++))),
        P("Name", CIM_STRING, name.empty() ? NullValue() : TextValue(name)),
        P("Manufacturer", CIM_STRING,
          Field(first, "vendor_id").empty() ? NullValue() : TextValue(Field(first, "vendor_id"))),
        P("NumberOfCores", CIM_UINT32,
          U32(cores.empty() ? records.size() : std::strtoul(cores.c_str(), nullptr, 10))),
        P("NumberOfLogicalProcessors", CIM_UINT32, U32(records.size())),
        P("MaxClockSpeed", CIM_UINT32, U32(std::floor(mhz))),
        P("AddressWidth", CIM_UINT16, NumberValue(CIM_UINT16, Is64Bit(machine) ? 64 : 32)),
        P("Architecture", CIM_UINT16, NumberValue(CIM_UINT16, architecture)),
    });
  }
  return out;
}

std::vector<Instance> LogicalDisk(const InstanceRequest&) {
  std::vector<Instance> out;
  // Only the first three blank-separated fields of each mounts line are used: device, mount point
  // and file system type.
  std::ifstream in(Proc("self/mounts"));
  std::set<std::string> seen;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string device, mountPoint, type;
    if (!(fields >> device >> mountPoint >> type)) continue;
    // Only mounts whose device starts with "/dev/" are listed. When a mount point appears twice,
    // its first line wins, and the set holds the still-escaped form.
    if (device.rfind("/dev/", 0) != 0 || !seen.insert(mountPoint).second) continue;
    // Mount points escape blanks as octal (\040).
    std::string decoded;
    for (std::size_t i = 0; i < mountPoint.size(); ++i) {
      // A backslash is decoded only when three characters follow it, so "/mnt/a\040b" gives
      // "/mnt/a b". Any other backslash is copied as it is.
      if (mountPoint[i] == '\\' && i + 3 < mountPoint.size()) {
        decoded.push_back(
            static_cast<char>(std::strtol(mountPoint.substr(i + 1, 3).c_str(), nullptr, 8)));
        i += 3;
      } else {
        decoded.push_back(mountPoint[i]);
      }
    }
    struct statvfs vfs {};
    // A failed statvfs still yields the instance, with Size and FreeSpace NULL.
    const bool sized = ::statvfs(decoded.c_str(), &vfs) == 0;
    out.push_back({
        P("DeviceID", CIM_STRING, TextValue(decoded)),
        P("FileSystem", CIM_STRING, TextValue(type)),
        P("Size", CIM_UINT64,
          sized ? U64(static_cast<unsigned long long>(vfs.f_blocks) * vfs.f_frsize) : NullValue()),
        P("FreeSpace", CIM_UINT64,
          sized ? U64(static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize) : NullValue()),
        P("DriveType", CIM_UINT32, U32(3)),
    });
  }
  return out;
}

std::vector<Instance> NetworkAdapterConfiguration(const InstanceRequest&) {
  std::map<std::string, std::vector<std::string>> addresses;
  std::vector<std::string> order;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_name == nullptr) continue;
      // getifaddrs gives one entry per address, so one name can repeat. The order vector keeps the
      // first-seen order, which the sorted map alone would lose.
      if (!addresses.count(a->ifa_name)) order.push_back(a->ifa_name);
      // The map entry is created before the address check, so an interface with no IP address
      // still gets an instance.
      auto& mine = addresses[a->ifa_name];
      if (a->ifa_addr == nullptr) continue;
      char text[INET6_ADDRSTRLEN] = {};
      // Only IPv4 and IPv6 addresses are kept. Entries of other families, such as link-layer ones,
      // only register the name.
      if (a->ifa_addr->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                    sizeof text);
        mine.push_back(text);
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text,
                    sizeof text);
        mine.push_back(text);
      }
    }
    ::freeifaddrs(list);
  }
  std::vector<Instance> out;
  for (const std::string& name : order) {
    std::string mac;
    // An unreadable, empty or all-zero address gives MACAddress NULL. The all-zero case is the one
    // loopback typically reports.
    const bool hasMac = ReadValue(Sys("class/net/" + name + "/address"), mac) && !mac.empty() &&
                        mac != "00:00:00:00:00:00";
    // The MAC is upper-cased, so "aa:bb:cc:00:11:22" becomes "AA:BB:CC:00:11:22".
    for (char& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto& ips = addresses[name];
    out.push_back({
        P("Index", CIM_UINT32, U32(::if_nametoindex(name.c_str()))),
        P("Description", CIM_STRING, TextValue(name)),
        P("MACAddress", CIM_STRING, hasMac ? TextValue(mac) : NullValue()),
        P("IPAddress", CIM_FLAG_ARRAY | CIM_STRING,
          ips.empty() ? NullValue() : TextArrayValue(ips)),
        P("IPEnabled", CIM_BOOLEAN, NumberValue(CIM_BOOLEAN, !ips.empty())),
    });
  }
  return out;
}

// One process from /proc/<pid>; false when it is gone.
bool ReadProcess(const std::string& pid, Instance& out) {
  // The whole file, not its first line: the name is the process's own choice
  // (prctl PR_SET_NAME) and may hold a line break, blanks or ')'.
  std::string stat;
  if (!ReadSmallFile(Proc(pid + "/stat"), stat)) return false;
  // "pid (comm) state ppid ... num_threads(20th field) ..."; the name ends at
  // the last ')', since no later field holds one.
  const std::size_t open = stat.find('(');
  const std::size_t close = stat.rfind(')');
  // A stat file without a parenthesised name is treated as unreadable.
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  std::string name = stat.substr(open + 1, close - open - 1);
  // The fields after ')' start at stat field 3, the state. That puts the parent pid (field 4) at
  // index 1 and num_threads (field 20) at index 17, which is why 18 fields are required.
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  std::vector<std::string> fields;
  while (fields.size() < 18 && rest >> field) fields.push_back(field);
  if (fields.size() < 18) return false;
  char target[4096];
  // One byte is kept free, and the length returned by readlink is used because readlink does not
  // terminate its output. When the link cannot be read, as for kernel threads or another user's
  // process, the name from stat stays.
  const ssize_t n = ::readlink(Proc(pid + "/exe").c_str(), target, sizeof target - 1);
  if (n > 0) {
    std::string exe(target, static_cast<std::size_t>(n));
    const std::string deleted = " (deleted)";
    // A deleted executable's link ends in " (deleted)", which is cut so that "/usr/bin/foo
    // (deleted)" gives "foo".
    if (exe.size() > deleted.size() &&
        exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
      exe.resize(exe.size() - deleted.size());
    const std::size_t slash = exe.rfind('/');
    name = slash == std::string::npos ? exe : exe.substr(slash + 1);
  }
  // out is replaced as a whole, and only on success.
  out = {
      P("Name", CIM_STRING, TextValue(name)),
      P("ProcessId", CIM_UINT32, U32(std::strtoul(pid.c_str(), nullptr, 10))),
      P("ParentProcessId", CIM_UINT32, U32(std::strtoul(fields[1].c_str(), nullptr, 10))),
      P("ThreadCount", CIM_UINT32, U32(std::strtoul(fields[17].c_str(), nullptr, 10))),
  };
  return true;
}

std::vector<Instance> Process(const InstanceRequest& request) {
  std::vector<Instance> out;
  const std::optional<KeyHint>& hint = request.hint;
  if (hint && SameName(hint->property, "ProcessId")) {
    // Only the one process can match.
    if (hint->value < 1 || hint->value > 4294967295.0L || hint->value != std::floor(hint->value))
      return out;
    Instance i;
    // The pid's text is rebuilt from the number, so 42.0 reads /proc/42.
    if (ReadProcess(std::to_string(static_cast<unsigned long>(hint->value)), i))
      out.push_back(std::move(i));
    return out;
  }
  DIR* dir = ::opendir(vp::ProcRoot().c_str());
  if (dir == nullptr) return out;
  std::vector<unsigned long> pids;
  while (struct dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    char* end = nullptr;
    const unsigned long pid = std::strtoul(e->d_name, &end, 10);
    // Only names that are digits from start to end are pids. A name like "1abc" stops strtoul
    // early and is skipped.
    if (*end == '\0') pids.push_back(pid);
  }
  ::closedir(dir);
  // The numeric sort gives ascending pid order whatever order readdir returned. Sorting the names
  // as text would put "10" before "9".
  std::sort(pids.begin(), pids.end());
  out.reserve(pids.size());
  for (unsigned long pid : pids) {
    Instance i;
    // A process that exits between the listing and the read is left out.
    if (ReadProcess(std::to_string(pid), i)) out.push_back(std::move(i));
  }
  return out;
}

Namespace BuildMachine() {
  Namespace ns;
  // Each class lists its schema in property order, has an empty method list, and points to the
  // function that builds its instances. The schema types match the CIMTYPEs those functions give
  // each property.
  ns.classes.push_back({"Win32_OperatingSystem",
                        {{"Caption", CIM_STRING},
                         {"Version", CIM_STRING},
                         {"BuildNumber", CIM_STRING},
                         {"OSArchitecture", CIM_STRING},
                         {"CSName", CIM_STRING},
                         {"LastBootUpTime", CIM_DATETIME},
                         {"TotalVisibleMemorySize", CIM_UINT64},
                         {"FreePhysicalMemory", CIM_UINT64},
                         {"NumberOfProcesses", CIM_UINT32}},
                        {},
                        &OperatingSystem});
  ns.classes.push_back({"Win32_ComputerSystem",
                        {{"Name", CIM_STRING},
                         {"Domain", CIM_STRING},
                         {"Manufacturer", CIM_STRING},
                         {"Model", CIM_STRING},
                         {"SystemType", CIM_STRING},
                         {"TotalPhysicalMemory", CIM_UINT64},
                         {"NumberOfLogicalProcessors", CIM_UINT32},
                         {"NumberOfProcessors", CIM_UINT32},
                         {"PartOfDomain", CIM_BOOLEAN}},
                        {},
                        &ComputerSystem});
  ns.classes.push_back({"Win32_BIOS",
                        {{"Manufacturer", CIM_STRING},
                         {"SMBIOSBIOSVersion", CIM_STRING},
                         {"Version", CIM_STRING},
                         {"ReleaseDate", CIM_DATETIME},
                         {"SerialNumber", CIM_STRING}},
                        {},
                        &Bios});
  ns.classes.push_back({"Win32_Processor",
                        {{"DeviceID", CIM_STRING},
                         {"Name", CIM_STRING},
                         {"Manufacturer", CIM_STRING},
                         {"NumberOfCores", CIM_UINT32},
                         {"NumberOfLogicalProcessors", CIM_UINT32},
                         {"MaxClockSpeed", CIM_UINT32},
                         {"AddressWidth", CIM_UINT16},
                         {"Architecture", CIM_UINT16}},
                        {},
                        &Processor});
  ns.classes.push_back({"Win32_LogicalDisk",
                        {{"DeviceID", CIM_STRING},
                         {"FileSystem", CIM_STRING},
                         {"Size", CIM_UINT64},
                         {"FreeSpace", CIM_UINT64},
                         {"DriveType", CIM_UINT32}},
                        {},
                        &LogicalDisk});
  ns.classes.push_back({"Win32_NetworkAdapterConfiguration",
                        {{"Index", CIM_UINT32},
                         {"Description", CIM_STRING},
                         {"MACAddress", CIM_STRING},
                         {"IPAddress", CIM_FLAG_ARRAY | CIM_STRING},
                         {"IPEnabled", CIM_BOOLEAN}},
                        {},
                        &NetworkAdapterConfiguration});
  ns.classes.push_back({"Win32_Process",
                        {{"Name", CIM_STRING},
                         {"ProcessId", CIM_UINT32},
                         {"ParentProcessId", CIM_UINT32},
                         {"ThreadCount", CIM_UINT32}},
                        {},
                        &Process});
  return ns;
}

}  // namespace

std::shared_ptr<const Namespace> MachineNamespace() {
  // The classes never change; their instances are read at each query.
  static const std::shared_ptr<const Namespace> machine =
      std::make_shared<const Namespace>(BuildMachine());
  return machine;
}

}  // namespace vexa::wmi::detail
