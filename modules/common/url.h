// Camera URLs carry passwords ("rtsp://user:secret@host/..."). Nothing a
// module logs or posts may show one: every URL goes through MaskCredentials
// first.
#pragma once

#include <string>
#include <string_view>

namespace qvm {

// Returns `text` with the password of every URL in it replaced by "***":
// the part after the first ':' of the user information before '@', and the
// value of a query parameter named password, passwd, pwd or pass (some
// cameras take their credentials there). Works on a URL alone and on a line
// of text that contains URLs.
std::string MaskCredentials(std::string_view text);

// The scheme of `url` in lower case ("rtsp", "http"), or "" for a plain
// file path (no "scheme://" prefix; "file:" counts as a file too).
std::string UrlScheme(std::string_view url);

}  // namespace qvm
