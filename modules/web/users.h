// The console's users and their password check: yescrypt through libcrypt
// (crypt_rn), compared in constant time. A name that is not a user is
// checked against a hash made at start for a random password, so that an
// unknown name costs the same time as a wrong password. Any thread; the
// table is fixed after construction.
#pragma once

#include <map>
#include <string>

namespace web {

class Users {
 public:
  explicit Users(std::map<std::string, std::string> hashes);
  size_t count() const { return hashes.size(); }
  // True when `name` is a user and `password` is theirs. Takes as long as
  // one yescrypt computation either way.
  bool Check(const std::string& name, const std::string& password) const;

 private:
  const std::map<std::string, std::string> hashes;
  std::string decoy;  // set in the constructor, then read-only
};

// Equal lengths and bytes, in time that depends only on the lengths.
bool ConstantTimeEquals(const std::string& a, const std::string& b);

}  // namespace web
