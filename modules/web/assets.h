// The console's pages, compiled into the module from assets/.
#pragma once

#include <cstddef>

namespace web {

struct Asset {
  const char* name;  // "app.js"
  const unsigned char* data;
  size_t size;
};

// The asset called `name`, or nullptr.
const Asset* FindAsset(const char* name);

}  // namespace web
