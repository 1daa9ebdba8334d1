/*
 * Reads the console's ini file into a WebConfig that starts from its defaults. A bad user entry,
 * unknown key or unknown section is skipped with a warning, while an unreadable file, a bad listen
 * or session_hours value, or half a TLS pair fails the load. The checks after the loop also run
 * when the file is absent. On failure `config` may be partly filled, so use it only after true.
 */
#include "modules/web/web_config.h"

#include <sys/stat.h>

#include <cerrno>

#include "modules/common/ini_file.h"

namespace web {

namespace {

// "$y$PARAMS$SALT$HASH", the characters of crypt(3)'s base-64 alphabet.
bool LooksLikeYescrypt(const std::string& hash) {
  if (hash.compare(0, 3, "$y$") != 0 || hash.size() > 512) return false;
  int dollars = 0;
  for (char c : hash) {
    if (c == '$') {
      ++dollars;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '/';
    if (!ok) return false;
  }
  // Two '$' enclose the "y", one ends PARAMS and one ends SALT, which makes four; a value cut off
  // before its hash part's '$' has fewer.
  return dollars == 4;
}

}  // namespace

// The explicit ASCII ranges do not depend on the locale; any byte of a non-ASCII UTF-8 letter
// fails.
bool IsValidUserName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool LoadWebConfig(const std::string& path, WebConfig* config, std::vector<std::string>* warnings,
                   std::string* error) {
  *config = WebConfig{};
  struct stat st;
  // Only ENOENT counts as a missing file. Other stat errors go on to ReadIniFile rather than
  // quietly passing for the defaults.
  const bool present = stat(path.c_str(), &st) == 0 || errno != ENOENT;
  if (present) {
    qvm::IniFile file;
    if (!qvm::ReadIniFile(path, &file, error)) return false;
    for (const qvm::IniEntry& entry : file.entries) {
      const std::string where = qvm::Where(file, entry);
      // Tested before the key names, so a user called "listen" is not taken for the setting.
      if (entry.section == "users") {
        if (!IsValidUserName(entry.key)) {
          warnings->push_back(where + "not a user name (letters, digits, '.', '_', '-'), left out");
        } else if (!LooksLikeYescrypt(entry.value)) {
          // The hash itself is not repeated: it is a secret of sorts.
          warnings->push_back(where +
                              "not a yescrypt hash (make one with mkpasswd -m yescrypt), "
                              "the user is left out");
        } else {
          config->users[entry.key] = entry.value;
        }
      } else if (!entry.section.empty()) {
        warnings->push_back(where + "in section [" + entry.section +
                            "]; web.conf has only [users], ignored");
      } else if (entry.key == "listen") {
        config->listenText = entry.value;
        std::string why;
        if (!metrics::ParseListenAddress(entry.value, &config->listen, &why)) {
          *error = where + why;
          return false;
        }
      } else if (entry.key == "tls_certificate") {
        config->tlsCertificate = entry.value;
      } else if (entry.key == "tls_key") {
        config->tlsKey = entry.value;
      } else if (entry.key == "session_hours") {
        uint64_t hours = 0;
        std::string why;
        // The bounds are applied before the narrowing to int; 720 hours become 2,592,000 seconds
        // in the caller.
        if (!qvm::ParseUnsigned(entry.value, 1, 720, &hours, &why)) {
          *error = where + why;
          return false;
        }
        config->sessionHours = static_cast<int>(hours);
      } else {
        warnings->push_back(where +
                            "unknown key, ignored (listen, tls_certificate, tls_key, "
                            "session_hours, [users])");
      }
    }
  }
  // An empty value counts as not given, so the pair is judged by content, not by which keys
  // appear.
  if (config->tlsCertificate.empty() != config->tlsKey.empty()) {
    *error = path + ": tls_certificate and tls_key go together; give both or neither";
    return false;
  }
  // A length still 0 means no listen line filled the address, so the default text is parsed here.
  if (config->listen.length == 0) {
    std::string why;
    if (!metrics::ParseListenAddress(config->listenText, &config->listen, &why)) {
      *error = path + ": " + why;
      return false;
    }
  }
  return true;
}

}  // namespace web
