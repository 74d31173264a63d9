#pragma once
// Voice-note transcription: a local speech-to-text program (whisper, whisper.cpp or a configured
// command) run in a scratch folder of its own, or an OpenAI-compatible endpoint reached through
// curl, with the API key handed over on curl's standard input, never on a command line.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/settings/settings.hpp"
#include "core/model/records.hpp"
#include "main/system/terminal_env.hpp"
#include "platform/runtime/task.hpp"

namespace ovla::system {

// The local program's limit in seconds: min(8 d, 3480) + 120.
std::uint32_t local_transcription_limit(std::optional<std::uint32_t> duration_secs);
// The remote limit handed to curl: min(2 d, 840) + 60.
std::uint32_t remote_transcription_limit(std::optional<std::uint32_t> duration_secs);

// "transcribe-{sender}-{sent_at}-{index}".
std::string transcription_scratch_name(const core::MessageRef& key, std::uint64_t index);
// Whether `name` is one transcription_scratch_name makes, exactly.
bool transcription_scratch_name_is(std::string_view name);

struct TranscriberCommand {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const TranscriberCommand&) const = default;
};
// The program and its arguments for a local run of voice.transcribe_command.
TranscriberCommand transcriber_command(const app::VoiceSettings& settings, std::string_view file,
                                       std::string_view out_dir);

// The transcript in an endpoint's JSON reply, or the error it reports.
std::expected<std::string, std::string> transcription_json_text(std::string_view body);

// The API key: OVLA_TRANSCRIBE_API_KEY, OPENAI_API_KEY, then the keychain (`keychain` answers
// secret-tool's output, or nothing). Blocking.
using KeychainLookup = std::function<std::optional<std::string>()>;
std::optional<std::string> transcription_api_key(const EnvLookup& env, const KeychainLookup& keychain);
// secret-tool lookup service ovla-transcribe, for at most 3 seconds.
std::optional<std::string> keychain_transcription_key();

// curl's arguments for one request, and the configuration line that carries the key.
std::vector<std::string> curl_arguments(std::uint32_t limit, std::string_view file, const app::VoiceSettings& settings);
std::string curl_key_config(std::string_view key);

inline constexpr std::string_view missing_key_text =
    "Missing transcription API key: set $OVLA_TRANSCRIBE_API_KEY or $OPENAI_API_KEY (or store service "
    "'ovla-transcribe' in keychain)";

// The remote step: the transcript, or one line of error text.
platform::runtime::Task<std::expected<std::string, std::string>> transcribe_remote(
    std::optional<std::uint32_t> duration_secs, std::filesystem::path file, app::VoiceSettings settings);

// The local path.
platform::runtime::Task<std::expected<std::string, std::string>> transcribe_local(
    std::optional<std::uint32_t> duration_secs, core::MessageRef key, std::uint64_t index,
    std::filesystem::path attachments_dir, std::filesystem::path file, app::VoiceSettings settings);

}  // namespace ovla::system
