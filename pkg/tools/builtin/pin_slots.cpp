/*
 * Lets a pins store serve as the scratch tool's PinSlots by forwarding each call unchanged, so
 * that the slot limit stays the store's to enforce.
 */
#include "pkg/tools/builtin/pin_slots.h"

#include "pkg/pins/pins.h"

namespace pelmo::tools::builtin {

namespace {

class PinsAdapter : public PinSlots {
 public:
  explicit PinsAdapter(std::shared_ptr<pins::Store> store) : store_(std::move(store)) {}
  errs::Status Set(const std::string& label, const std::string& content) override {
    return store_->Set(label, content);
  }
  void Clear(const std::string& label) override { store_->Clear(label); }
  size_t Count() const override { return store_->Count(); }

 private:
  std::shared_ptr<pins::Store> store_;
};

}  // namespace

std::shared_ptr<PinSlots> PinSlotsOf(std::shared_ptr<pins::Store> store) {
  // Null must not be wrapped: ScratchTool tests its pointer, and an adapter around null would pass
  // that test and then dereference null.
  if (!store) return nullptr;
  return std::make_shared<PinsAdapter>(std::move(store));
}

}  // namespace pelmo::tools::builtin
