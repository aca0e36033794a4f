/*
 * Lets tools read the cold store through their own interface: View forwards lookups to the shared
 * Store and converts the copies it gets back.
 */
#include "pkg/coldstore/tool_view.h"

#include <utility>

namespace pelmo::coldstore {

namespace {

class View final : public tools::ColdStore {
 public:
  explicit View(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  std::optional<tools::ColdEntry> Get(const std::string& id) const override {
    auto e = store_->Get(id);
    if (!e) return std::nullopt;
    return ToToolEntry(*e);
  }

  std::vector<tools::ColdEntry> All() const override {
    std::vector<tools::ColdEntry> out;
    for (const auto& e : store_->All()) out.push_back(ToToolEntry(e));
    return out;
  }

 private:
  // Not null, because ToolView returns early for a null store; Get and All rely on this.
  std::shared_ptr<Store> store_;
};

}  // namespace

// Copies field by field, so a field added to both types must be added here too.
tools::ColdEntry ToToolEntry(const Entry& e) {
  tools::ColdEntry out;
  out.id = e.id;
  out.tool_name = e.tool_name;
  out.full_text = e.full_text;
  out.preview = e.preview;
  out.bytes = e.bytes;
  out.is_error = e.is_error;
  out.stored_at = e.stored_at;
  return out;
}

std::shared_ptr<tools::ColdStore> ToolView(std::shared_ptr<Store> store) {
  if (!store) return nullptr;
  return std::make_shared<View>(std::move(store));
}

}  // namespace pelmo::coldstore
