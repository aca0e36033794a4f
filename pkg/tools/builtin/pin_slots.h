// The scratch tool's view of the agent's pins store.
#pragma once

#include <memory>

#include "pkg/tools/builtin/plan_tools.h"

namespace pelmo::pins {
class Store;
}

namespace pelmo::tools::builtin {

// PinSlots over a pins store; the adapter shares ownership of the store. A
// null store gives null (the scratch tool then answers that it has none).
std::shared_ptr<PinSlots> PinSlotsOf(std::shared_ptr<pins::Store> store);

}  // namespace pelmo::tools::builtin
