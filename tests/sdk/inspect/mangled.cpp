// C++ modules whose Load the core never finds, because it has C++ linkage:
// typed parameters make it another function than the header's
// Load(void *, void *); so does a namespace (-DIN_NAMESPACE) or a class
// (-DSTATIC_MEMBER). -DHIDDEN_TYPED gives the typed Load hidden visibility
// as well, so it is in no dynamic symbol table.
#include <qvserver/qvplugin.h>

namespace {
int32_t Fill(ModuleInfo *info) {
  info->id = 0x004D4E47u;
  info->masks[0] = 0x123u;
  info->acceptWrite = 1;
  return 0;
}
}  // namespace

#if defined(IN_NAMESPACE)
namespace mg {
int32_t Load(void *, void *reply) { return Fill(static_cast<ModuleInfo *>(reply)); }
}  // namespace mg
#elif defined(STATIC_MEMBER)
struct Entry {
  static int32_t Load(void *, void *reply);
};
int32_t Entry::Load(void *, void *reply) { return Fill(static_cast<ModuleInfo *>(reply)); }
#elif defined(HIDDEN_TYPED)
__attribute__((visibility("hidden"))) int32_t Load(const LoadParams *, ModuleInfo *info) {
  return Fill(info);
}
#else
int32_t Load(const LoadParams *params, ModuleInfo *info) {
  (void)params;
  return Fill(info);
}
#endif

int32_t Write(void *, void *) { return 0; }
