#include "config/settings.h"
#include "config/start_settings.h"
#include "config/switch.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "config/paths.h"
#include "config/settings_keys.h"
#include "config/private_file.h"
#include "platform/core/logf.h"
#include "platform/core/files.h"
#include "platform/core/strings.h"

namespace orv::config {

namespace {

constexpr std::string_view kDefaultName = "OrvaneAI API";
constexpr std::string_view kDefaultVersion = "1.0.0";
constexpr std::string_view kDefaultHost = "0.0.0.0";
constexpr int kDefaultPort = 8005;
constexpr int kDefaultExpireMinutes = 43200;
constexpr std::string_view kDefaultDB = "static/sqlite.db";
constexpr size_t kTokenKeyBytes = 32;
constexpr int kMaxPort = 65535;

// Lines of this length or more (carriage return included, line feed not) cannot be read.
constexpr size_t kMaxLine = 64 * 1024;

// The built-in settings text: exactly the defaults below. It names no signing key: each data
// folder makes its own (AppConfig::TokenKeyPath).
std::string DefaultContent() {
  return fmt::format(
      "[sys]\n"
      "name = {}\n"
      "version = {}\n"
      "host = {}\n"
      "port = {}\n"
      "reload = false\n"
      "db = {}\n"
      "secret_key =\n"
      "access_token_expire_minutes = {}\n",
      kDefaultName, kDefaultVersion, kDefaultHost, kDefaultPort, kDefaultDB, kDefaultExpireMinutes);
}

bool IsDefaultName(std::string_view trimmed) {
  return trimmed.empty() || trimmed == "default" || trimmed == "default.ini";
}

int IntOr(const KeyMap& m, const std::string& key, int def) {
  int64_t v = GetInt(m, key, def);
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return def;
  return static_cast<int>(v);
}

// Whether the value reads as a whole number (not whether it fits an int).
bool IsInteger(const KeyMap& m, const std::string& key) { return GetInt(m, key, 0) == GetInt(m, key, 1); }

std::string TextOr(const KeyMap& m, const std::string& key, std::string_view def) {
  std::string v = GetString(m, key);
  return v.empty() ? std::string(def) : v;
}

// One "key = value" line: its section and key in lower case (empty section: before any
// header), and its number.
struct Entry {
  std::string section;
  std::string key;
  int line = 0;
};

// A line that is no comment, section header or "key = value": its number and its text, trimmed.
struct UnreadableLine {
  int line = 0;
  std::string text;
};

// The key map and where its lines were: the line of each key's last value, every "key = value"
// line, the lines that are no comment, section header or "key = value", the first line too long
// to read and the first that is no text (0: none), and how many lines were headers or values.
// Section and key names are read in any case, as INI files are on Windows: "sys.key" keys.
struct ParsedINI {
  KeyMap keys;
  std::map<std::string, int> line_of;
  std::vector<Entry> entries;
  std::vector<UnreadableLine> unreadable;
  int long_line = 0;
  int not_text = 0;
  int valid_lines = 0;
  bool has_content = false;  // a line that is not blank (a comment counts)
  int cut_line = 0;          // a last line without its line end that cannot be read
  int marked_line = 0;       // a line that begins with a byte order mark (a second one on line 1)
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Text: UTF-8 without control characters but the tab.
bool IsTextLine(std::string_view line) {
  for (char c : line)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return false;
  return str::IsValidUTF8(line);
}

ParsedINI ParseINILines(std::string_view text) {
  ParsedINI out;
  // Editors that write UTF-8 with a byte order mark put it before the first line.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  int number = 0;
  std::string section;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view raw = text.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++number;
    if (raw.size() >= kMaxLine) {
      out.long_line = number;
      return out;
    }
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    if (!out.not_text && !IsTextLine(raw)) out.not_text = number;
    if (!out.marked_line && raw.starts_with(kByteOrderMark)) out.marked_line = number;

    std::string_view line = str::TrimView(raw);
    if (!line.empty()) out.has_content = true;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      section = str::ToLower(str::Trim(line.substr(1, line.size() - 2)));
      ++out.valid_lines;
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      out.unreadable.push_back({number, std::string(line)});
      if (nl == std::string_view::npos) out.cut_line = number;
      continue;
    }
    std::string key = str::ToLower(str::Trim(line.substr(0, eq)));
    std::string value = str::Trim(line.substr(eq + 1));
    std::string stored = section.empty() ? key : section + "." + key;
    out.entries.push_back({section, key, number});
    out.line_of[stored] = number;
    out.keys[stored] = std::move(value);
    ++out.valid_lines;
  }
  return out;
}

constexpr std::string_view kSysSection = "sys";

// "[sys]" with more after it on the line ("[sys] ; main").
bool IsSysHeaderWithText(std::string_view line) {
  if (!line.starts_with('[')) return false;
  const size_t close = line.find(']');
  return close != std::string_view::npos && str::ToLower(str::TrimView(line.substr(1, close - 1))) == kSysSection;
}

// The name a line begins with: letters, digits and "_", in lower case.
std::string LeadingName(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && (std::isalnum(static_cast<unsigned char>(text[n])) || text[n] == '_')) ++n;
  return str::ToLower(text.substr(0, n));
}

// A host name: dot-separated labels of letters, digits and inner hyphens, the last one not all
// digits (so that "127.0.0", an address cut short, is none).
bool IsHostName(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  bool last_all_digits = false;
  for (std::string_view rest = text; !rest.empty();) {
    const size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    last_all_digits = true;
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
      if (!std::isdigit(static_cast<unsigned char>(c))) last_all_digits = false;
    }
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
    if (rest.empty()) return false;
  }
  return !last_all_digits;
}

bool IsHostValue(std::string_view text) {
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  const std::string host(text);
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 ||
         IsHostName(host);
}

// Reports what in a settings file cannot be used and checks the port, which has no safe
// fallback once it is written out of range.
class FileReport {
 public:
  FileReport(const std::string& path, const ParsedINI& parsed) : path_(path), parsed_(parsed) {}

  void LogUnreadableLines() const {
    for (const UnreadableLine& unreadable : parsed_.unreadable)
      log::Printf("settings file {} line {}: not a section header or \"key = value\"; line ignored", path_,
                  unreadable.line);
  }

  // A [sys] key the server does not read (a typo leaves its setting at the default), and a key
  // set twice (the last value applies), are warnings naming the lines.
  void WarnOfDoubtfulKeys() const {
    std::map<std::string, int> seen;
    for (const Entry& entry : parsed_.entries) {
      const std::string stored = entry.section.empty() ? entry.key : entry.section + "." + entry.key;
      if (auto [first, fresh] = seen.emplace(stored, entry.line); !fresh) {
        log::Errorf("warning: settings file {} line {}: {} is set again (first on line {}); the value on the last of "
                    "those lines applies",
                    path_, entry.line, entry.key, first->second);
        first->second = entry.line;
      }
      if (entry.section != kSysSection || IsKnownSysKey(entry.key)) continue;
      const std::string_view meant = LikelyMeant(entry.key);
      log::Errorf("warning: settings file {} line {}: [sys] key \"{}\" is not one this server reads; the line is "
                  "ignored{}",
                  path_, entry.line, entry.key, meant.empty() ? "" : fmt::format(" (did you mean {}?)", meant));
    }
  }

  // Settings that would be dropped where they are written stop the start, so that a value the
  // user wrote is never replaced by a default that listens or announces: a second byte order
  // mark (the first line then reads as no section header), a key of [sys] written outside it
  // (before any header, or in another section), and a line of a key with a closed set of values
  // that has no "=" ("lan_mdns: off", "lan_mdns off", a full-width "=").
  Result<> CheckPlacement() const {
    if (parsed_.marked_line)
      return Fail(fmt::format("settings file {} line {}: begins with a byte order mark (U+FEFF), which the line "
                              "would be read with; save the file as UTF-8 with one mark at most, at its start",
                              path_, parsed_.marked_line));
    for (const UnreadableLine& unreadable : parsed_.unreadable) {
      if (IsSysHeaderWithText(unreadable.text))
        return Fail(fmt::format("settings file {} line {}: \"{}\" is no section header: a header stands alone on its "
                                "line (a comment stands on a line of its own)",
                                path_, unreadable.line, unreadable.text));
      const std::string name = LeadingName(unreadable.text);
      if (!ClosedKindOf(name)) continue;
      return Fail(fmt::format("settings file {} line {}: \"{}\" is not \"key = value\" (an ASCII \"=\"); write it "
                              "as {} = <value>",
                              path_, unreadable.line, unreadable.text, name));
    }
    for (const Entry& entry : parsed_.entries) {
      if (entry.section == kSysSection || !IsKnownSysKey(entry.key)) continue;
      const std::string where =
          entry.section.empty() ? "before any section header" : fmt::format("in section [{}]", entry.section);
      return Fail(fmt::format("settings file {} line {}: {} stands {}, where it is not read; move the line under "
                              "[sys]",
                              path_, entry.line, entry.key, where));
    }
    return Ok();
  }

  // A present value that is not what the key needs; fallback is what applies instead.
  void LogBadValue(const std::string& key, std::string_view need, std::string_view fallback) const {
    log::Printf("settings file {} line {}: {} \"{}\" is not {}; {} applies", path_, LineOf(key),
                key.substr(key.find('.') + 1), GetString(parsed_.keys, key), need, fallback);
  }

  // A file that is no settings file (noise, a file of another kind put in its place, one cut
  // short) stops the start: the built-in defaults would listen on every address and announce
  // the server.
  Result<> CheckText() const {
    if (parsed_.not_text)
      return Fail(fmt::format("settings file {} line {}: not text (a byte that is no UTF-8 character, or a control "
                              "character); fix or remove the file",
                              path_, parsed_.not_text));
    if (parsed_.cut_line)
      return Fail(fmt::format("settings file {} line {}: the last line has no line end and is not a section header "
                              "or \"key = value\" (the file looks cut short); fix or remove the file",
                              path_, parsed_.cut_line));
    if (parsed_.valid_lines == 0 && parsed_.has_content)
      return Fail(fmt::format("settings file {}: no line is a section header or \"key = value\"; fix or remove the "
                              "file (an empty file gives the built-in settings)",
                              path_));
    return Ok();
  }

  // Keys with a closed set of values (switches, hosts, the port) stop the start on anything
  // else: a value the user wrote is never replaced by a default that listens or announces.
  // Numbers that are no numbers are logged, and their default applies.
  Result<> CheckValues() const {
    const KeyMap& m = parsed_.keys;
    for (const Entry& entry : parsed_.entries) {
      const auto kind = ClosedKindOf(entry.key);
      if (entry.section != kSysSection || !kind) continue;
      if (auto refused = CheckClosedValue("sys." + entry.key, *kind); !refused) return refused;
    }
    for (auto [key, def] : {std::pair{"sys.max_json_body_bytes", kDefaultMaxJsonBodyBytes},
                            std::pair{"sys.max_connections", kDefaultMaxConnections},
                            std::pair{"sys.keep_alive_seconds", kDefaultKeepAliveSeconds},
                            std::pair{"sys.body_timeout_seconds", kDefaultBodyTimeoutSeconds},
                            std::pair{"sys.max_event_streams_per_user", kDefaultEventStreamsPerUser}}) {
      if (!GetString(m, key).empty() && GetInt(m, key, 0) <= 0) LogBadValue(key, "a positive integer", std::to_string(def));
    }
    return Ok();
  }

 private:
  Result<> CheckClosedValue(const std::string& key, ClosedKind kind) const {
    const std::string value = GetString(parsed_.keys, key);
    std::string_view need;
    switch (kind) {
      case ClosedKind::kSwitch:
        if (ParseSwitch(value)) return Ok();
        need = "a switch (on or off, true or false, yes or no, 1 or 0)";
        break;
      case ClosedKind::kHost:
        if (IsHostValue(value)) return Ok();
        need = "a host (an IPv4 or IPv6 address, or a host name)";
        break;
      case ClosedKind::kPositive:
      case ClosedKind::kPositive32: {
        const int64_t most = kind == ClosedKind::kPositive ? std::numeric_limits<int64_t>::max()
                                                           : std::numeric_limits<int>::max();
        const int64_t n = GetInt(parsed_.keys, key, 0);
        if (IsInteger(parsed_.keys, key) && n >= 1 && n <= most) return Ok();
        if (IsInteger(parsed_.keys, key))
          return Fail(fmt::format("settings file {} line {}: {} {} is outside 1 to {}", path_, LineOf(key),
                                  key.substr(key.find('.') + 1), n, most));
        need = kind == ClosedKind::kPositive ? "a whole number from 1" : "a whole number from 1 to 2147483647";
        break;
      }
      case ClosedKind::kPort: {
        const int64_t port = GetInt(parsed_.keys, key, 0);
        if (IsInteger(parsed_.keys, key) && port >= 1 && port <= kMaxPort) return Ok();
        if (IsInteger(parsed_.keys, key))
          return Fail(fmt::format("settings file {} line {}: port {} is outside 1 to {}", path_, LineOf(key), port,
                                  kMaxPort));
        need = "a port (a whole number from 1 to 65535)";
        break;
      }
    }
    const bool comment = value.find(" ;") != std::string::npos || value.find(" #") != std::string::npos;
    return Fail(fmt::format("settings file {} line {}: {} \"{}\" is not {}{}; fix the line or remove it", path_,
                            LineOf(key), key.substr(key.find('.') + 1), value, need,
                            comment ? " (a comment stands on a line of its own)" : ""));
  }

  int LineOf(const std::string& key) const {
    auto it = parsed_.line_of.find(key);
    return it == parsed_.line_of.end() ? 0 : it->second;
  }

  const std::string& path_;
  const ParsedINI& parsed_;
};

Settings FromKeys(const KeyMap& m) {
  Settings s;
  SysSettings& sys = s.Sys;
  sys.Name = TextOr(m, "sys.name", kDefaultName);
  sys.Version = TextOr(m, "sys.version", kDefaultVersion);
  sys.Host = TextOr(m, "sys.host", kDefaultHost);
  sys.Port = IntOr(m, "sys.port", kDefaultPort);
  sys.Reload = GetBool(m, "sys.reload", false);
  sys.DB = paths::Resolve(TextOr(m, "sys.db", kDefaultDB));
  sys.SecretKey = GetString(m, "sys.secret_key");
  sys.AccessTokenExpireMinutes = IntOr(m, "sys.access_token_expire_minutes", kDefaultExpireMinutes);
  constexpr std::string_view kPrefix = "sys.";
  for (const auto& [key, value] : m)
    if (key.starts_with(kPrefix)) sys.Extra[key.substr(kPrefix.size())] = value;
  return s;
}

// Where a link at path leads when its target is gone; empty when path is no link. A link the
// user made to a settings file elsewhere (a synced folder not mounted yet) is no missing file:
// the built-in settings in its place would open the server to the network.
std::string DanglingLink(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return "";
  return files::LinkTarget(path);
}

// The built-in settings listen on every address and announce the server on the network: fine
// for a first start, a surprise for an install whose settings file went missing or was emptied.
void WarnOfDefaultsOverAnInstall(const std::string& path, bool file_exists, const std::string& db) {
  struct stat st {};
  if (::stat(db.c_str(), &st) != 0) return;
  log::Errorf("warning: settings file {} is {}, while the database {} exists: the built-in settings apply; "
              "restore the file if it held settings",
              path, file_exists ? "empty" : "missing", db);
}

}  // namespace

std::string AppConfig::ResolvePath(std::string_view name) const {
  std::string n = str::Trim(name);
  if (n.empty()) n = "default";
  size_t sep = n.find_last_of("/\\");
  std::string_view base = sep == std::string::npos ? std::string_view(n) : std::string_view(n).substr(sep + 1);
  if (base.find('.') == std::string_view::npos) n += ".ini";
  if (paths::IsAbs(n)) return n;
  return paths::Join(dir_, n);
}

Result<Settings> ReadSettings(const AppConfig& conf, std::string_view name) {
  std::string path = conf.ResolvePath(name);
  bool has_fallback = IsDefaultName(str::TrimView(name));
  std::string text;
  bool from_file = false;
  if (auto content = files::ReadFile(path)) {
    text = std::move(*content);
    from_file = true;
  } else if (content.error().Is(ErrorCode::kNotFound) && has_fallback) {
    if (auto link = DanglingLink(path); !link.empty())
      return Fail(fmt::format("settings file {} is a link to {}, which does not exist: restore that file, or put the "
                              "settings file itself in place of the link",
                              path, link));
    text = DefaultContent();
  } else if (str::StartsWith(content.error().message, "open ")) {
    return Fail("read config " + path + ": " + content.error().message);
  } else {
    return Fail(content.error());
  }
  ParsedINI parsed = ParseINILines(text);
  if (parsed.long_line)
    return Fail(fmt::format("settings file {} line {}: longer than 64 KiB", path, parsed.long_line));
  if (from_file) {
    FileReport report(path, parsed);
    if (auto text = report.CheckText(); !text) return Fail(text.error());
    if (auto placed = report.CheckPlacement(); !placed) return Fail(placed.error());
    report.LogUnreadableLines();
    report.WarnOfDoubtfulKeys();
    if (auto checked = report.CheckValues(); !checked) return Fail(checked.error());
  }
  Settings settings = FromKeys(parsed.keys);
  if (!from_file || !parsed.has_content) WarnOfDefaultsOverAnInstall(path, from_file, settings.Sys.DB);
  return settings;
}

Result<Settings> AppConfig::Load(std::string_view name) const {
  auto settings = ReadSettings(*this, name);
  if (!settings) return settings;
  if (auto key = AddTokenKey(*this, *settings); !key) return Fail(key.error());
  return settings;
}

Result<> AddTokenKey(const AppConfig& conf, Settings& settings, bool create) {
  if (!settings.Sys.SecretKey.empty()) return Ok();
  struct stat st {};
  if (!create && ::stat(conf.TokenKeyPath().c_str(), &st) != 0 && errno == ENOENT) return Ok();
  auto key = paths::ReadOrCreateKeyFile(conf.TokenKeyPath(), kTokenKeyBytes);
  if (!key) return Fail("token signing key: " + key.error().message);
  settings.Sys.SecretKey = std::move(*key);
  return Ok();
}

std::string AppConfig::TokenKeyPath() const { return paths::Join(dir_, "token.key"); }

AppConfig NewAppConfig() { return AppConfig(paths::Resolve(paths::Join("static", "conf"))); }

Result<KeyMap> ParseINI(std::string_view text) {
  ParsedINI parsed = ParseINILines(text);
  if (parsed.long_line) return Fail("settings line longer than 64 KiB");
  return std::move(parsed.keys);
}

std::string GetString(const KeyMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : str::Trim(it->second);
}

int64_t GetInt(const KeyMap& m, const std::string& key, int64_t def) {
  std::string v = GetString(m, key);
  std::string_view digits = v;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // A sign must be followed by a digit ("+-1" and "-" are no numbers).
  size_t first = digits.starts_with('-') ? 1 : 0;
  if (digits.size() <= first || digits[first] < '0' || digits[first] > '9') return def;
  int64_t out = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return def;
  return out;
}

std::optional<bool> ParseSwitch(std::string_view value) {
  const std::string v = str::ToLower(str::TrimView(value));
  for (std::string_view on : {"on", "true", "yes", "1", "t"})
    if (v == on) return true;
  for (std::string_view off : {"off", "false", "no", "0", "f"})
    if (v == off) return false;
  return std::nullopt;
}

bool GetBool(const KeyMap& m, const std::string& key, bool def) { return ParseSwitch(GetString(m, key)).value_or(def); }

bool Switch(const SysSettings& sys, const std::string& key, bool def) { return GetBool(sys.Extra, key, def); }

}  // namespace orv::config

namespace orv::config {

std::string SysSettings::Setting(const std::string& key, std::string_view def) const {
  std::string v = GetString(Extra, key);
  return v.empty() ? std::string(def) : v;
}

std::string SysSettings::ServiceAddress(const std::string& key, std::string_view build_default) const {
  auto it = Extra.find(key);
  std::string url = str::Trim(it != Extra.end() ? std::string_view(it->second) : build_default);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

int64_t SysSettings::PositiveSetting(const std::string& key, int64_t def) const {
  int64_t v = GetInt(Extra, key, def);
  return v > 0 ? v : def;
}

int64_t SysSettings::MaxJsonBodyBytes() const { return PositiveSetting("max_json_body_bytes", kDefaultMaxJsonBodyBytes); }

int64_t SysSettings::MaxConnections() const { return PositiveSetting("max_connections", kDefaultMaxConnections); }

int64_t SysSettings::KeepAliveSeconds() const { return PositiveSetting("keep_alive_seconds", kDefaultKeepAliveSeconds); }

int64_t SysSettings::BodyTimeoutSeconds() const {
  return PositiveSetting("body_timeout_seconds", kDefaultBodyTimeoutSeconds);
}

int64_t SysSettings::MaxEventStreamsPerUser() const {
  return PositiveSetting("max_event_streams_per_user", kDefaultEventStreamsPerUser);
}

}  // namespace orv::config
