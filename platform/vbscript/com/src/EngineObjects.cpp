// Apart from the factory itself, so that programs that never give an engine the factory do not
// need the engine.
#include "vbscript/Engine.h"
#include "vbscript/com/ComBinding.h"

namespace Vbs {

void AddComObjects(SEngine& engine) { engine.AddObjectFactory(ComObjectFactory(engine.Context())); }

}  // namespace Vbs
