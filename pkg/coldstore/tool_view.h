// The cold store as tools see it: view_detail and the other readers reach it
// through the small tools::ColdStore interface, so the tool package does not
// depend on how entries are kept and written.
#pragma once

#include <memory>

#include "pkg/coldstore/coldstore.h"
#include "pkg/tools/services.h"

namespace pelmo::coldstore {

// A read-only view of store for tools; null when store is null. The view
// shares ownership of the store.
std::shared_ptr<tools::ColdStore> ToolView(std::shared_ptr<Store> store);

// The tools' form of one entry.
tools::ColdEntry ToToolEntry(const Entry& e);

}  // namespace pelmo::coldstore
