// Temporary: replaced by the application object.
#include "core/core.h"
int main() { return 0; }
