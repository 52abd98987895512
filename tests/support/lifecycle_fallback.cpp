// The test fixture stops the engine after each test through ExitEngine. Test programs built
// before the lifecycle code is linked in get this empty stand-in; a real ExitEngine in the
// engine library replaces it at link time (this one is weak).
#include "engine/engine.h"

namespace engine {
__attribute__((weak)) void ExitEngine() {}
}  // namespace engine
