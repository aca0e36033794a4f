#include "pkg/llm/media/vendors.h"

#include <mutex>

namespace pelmo::media {
namespace internal {
errs::Result<std::shared_ptr<TTSProvider>> NewAliyunTTS(const ProviderCfg& cfg);
errs::Result<std::shared_ptr<ImageGenProvider>> NewMiniMaxImageGen(const ProviderCfg& cfg);
errs::Result<std::shared_ptr<TTSProvider>> NewMiniMaxTTS(const ProviderCfg& cfg);
errs::Result<std::shared_ptr<ImageGenProvider>> NewOpenAIImageGen(const ProviderCfg& cfg);
errs::Result<std::shared_ptr<ImageEditProvider>> NewOpenAIImageEdit(const ProviderCfg& cfg);
errs::Result<std::shared_ptr<TTSProvider>> NewOpenAITTS(const ProviderCfg& cfg);
errs::Result<std::shared_ptr<TTSProvider>> NewXiaomiTTS(const ProviderCfg& cfg);
}  // namespace internal

// An explicit call rather than static initialisers: objects of a static
// library that nothing references are dropped by the linker, and their
// registrations with them.
void RegisterVendors() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterImageGen("aliyun", [](const ProviderCfg& cfg) { return NewAliyunImageGen(cfg, PollClock::Real()); });
    RegisterTTS("aliyun", internal::NewAliyunTTS);
    RegisterImageGen("minimax", internal::NewMiniMaxImageGen);
    RegisterTTS("minimax", internal::NewMiniMaxTTS);
    RegisterImageGen("openai", internal::NewOpenAIImageGen);
    RegisterImageEdit("openai", internal::NewOpenAIImageEdit);
    RegisterTTS("openai", internal::NewOpenAITTS);
    RegisterTTS("xiaomi", internal::NewXiaomiTTS);
  });
}

}  // namespace pelmo::media
