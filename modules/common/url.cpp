#include "modules/common/url.h"

#include <cctype>

namespace qvm {
namespace {

bool IsSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool EndsUrl(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' ||
         c == '>';
}

bool IsPasswordName(std::string_view name) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "password" || lower == "passwd" || lower == "pwd" || lower == "pass";
}

// Masks one URL: `url` runs from its scheme to its end. The user
// information ends at the last '@' before the query; that reaches past a
// '/' in a password too (FFmpeg would not take such a URL apart the same
// way, but the password must not show either).
std::string MaskOne(std::string_view url) {
  const size_t authorityStart = url.find("://") + 3;
  size_t query = url.find_first_of("?#", authorityStart);
  if (query == std::string_view::npos) query = url.size();
  std::string out(url.substr(0, authorityStart));
  size_t at = url.substr(0, query).rfind('@');
  size_t pos = authorityStart;
  if (at != std::string_view::npos && at >= authorityStart) {
    std::string_view userinfo = url.substr(authorityStart, at - authorityStart);
    size_t colon = userinfo.find(':');
    out.append(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) out.append(":***");
    pos = at;
  }
  out.append(url.substr(pos, query - pos));
  if (query == url.size() || url[query] == '#') {
    out.append(url.substr(query));
    return out;
  }
  // The query: name=value pairs separated by '&' or ';', up to a '#'.
  size_t fragment = url.find('#', query);
  if (fragment == std::string_view::npos) fragment = url.size();
  out.push_back('?');
  for (size_t p = query + 1; p <= fragment;) {
    size_t next = url.find_first_of("&;", p);
    if (next == std::string_view::npos || next > fragment) next = fragment;
    std::string_view pair = url.substr(p, next - p);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && IsPasswordName(pair.substr(0, eq))) {
      out.append(pair.substr(0, eq + 1));
      out.append("***");
    } else {
      out.append(pair);
    }
    if (next < fragment) out.push_back(url[next]);
    p = next + 1;
  }
  out.append(url.substr(fragment));
  return out;
}

}  // namespace

std::string MaskCredentials(std::string_view text) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    size_t begin = sep;
    while (begin > pos && IsSchemeChar(text[begin - 1])) --begin;
    if (begin == sep) {  // "://" without a scheme before it
      out.append(text.substr(pos, sep + 3 - pos));
      pos = sep + 3;
      continue;
    }
    size_t end = sep + 3;
    while (end < text.size() && !EndsUrl(text[end])) ++end;
    out.append(text.substr(pos, begin - pos));
    out.append(MaskOne(text.substr(begin, end - begin)));
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string UrlScheme(std::string_view url) {
  size_t sep = url.find("://");
  std::string scheme;
  if (sep == std::string_view::npos) return "";  // a path, or "file:path"
  for (size_t i = 0; i < sep; ++i) {
    if (!IsSchemeChar(url[i])) return "";
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(url[i])));
  }
  return scheme == "file" ? "" : scheme;
}

}  // namespace qvm
