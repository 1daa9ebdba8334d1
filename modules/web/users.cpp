#include "modules/web/users.h"

#include <crypt.h>
#include <sys/random.h>

#include <cstring>
#include <memory>

namespace web {

namespace {

// crypt_rn into a zeroed buffer of its own; "" when libcrypt refuses.
std::string Hash(const std::string& password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof *data);
  const char* out = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof *data);
  std::string result = (out != nullptr && out[0] != '*') ? out : "";
  explicit_bzero(data.get(), sizeof *data);  // it held the password
  return result;
}

}  // namespace

bool ConstantTimeEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

Users::Users(std::map<std::string, std::string> given) : hashes(std::move(given)) {
  // The decoy takes the cost parameters of the first user's hash (mkpasswd's
  // default otherwise), so both paths run the same work factor.
  char random[16];
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
    std::memset(random, 0x5a, sizeof random);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$y$", 0, random, sizeof random, setting, sizeof setting) == nullptr)
    setting[0] = '\0';
  std::string decoySetting = setting;
  if (!hashes.empty()) {
    // "$y$PARAMS$SALT$HASH" -> "$y$PARAMS$" + the random salt of `setting`.
    const std::string& first = hashes.begin()->second;
    const size_t params = first.find('$', 3);
    const size_t salt = decoySetting.find('$', 3);
    if (params != std::string::npos && salt != std::string::npos)
      decoySetting = first.substr(0, params + 1) + decoySetting.substr(salt + 1);
  }
  std::string password;
  for (char c : random) password += static_cast<char>('a' + (static_cast<unsigned char>(c) % 26));
  decoy = Hash(password, decoySetting);
  explicit_bzero(random, sizeof random);
}

bool Users::Check(const std::string& name, const std::string& password) const {
  const auto it = hashes.find(name);
  const std::string& stored = it != hashes.end() ? it->second : decoy;
  if (stored.empty()) return false;
  const std::string computed = Hash(password, stored);
  return ConstantTimeEquals(computed, stored) && it != hashes.end() && !computed.empty();
}

}  // namespace web
