// TEMPORARY: voice-note transcription is not built yet; it answers at once with its failure, so
// the interface never waits for an outcome that cannot come.

#include "main/loop/media.hpp"
#include "main/loop/system_effect.hpp"

namespace ovla::loop {

platform::runtime::Task<std::expected<std::pair<std::string, bool>, std::string>> transcribe_voice_note(
    std::optional<std::uint32_t>, core::MessageRef, std::uint64_t, std::filesystem::path, std::filesystem::path,
    app::VoiceSettings) {
  co_return std::unexpected("voice-note transcription is not available in this build yet");
}

}  // namespace ovla::loop
