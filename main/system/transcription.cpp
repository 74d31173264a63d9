/*
 * Turns a voice note into text, either with a local program or by sending the file to a remote
 * endpoint with curl. transcribe_voice_note, at the end, picks the way from the settings. Each way
 * derives a time limit from the note's length, builds an argument list, runs the program, and
 * reduces its exit status and output to one transcript or one error text. The remote way first
 * needs an API key from the environment or the keychain; the local way needs a scratch folder,
 * prepared before the run and collected after it.
 */
#include "main/system/transcription.hpp"

#include <expected>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/files/scratch_folder.hpp"
#include "main/seam/media.hpp"
#include "main/system/process.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text/simple.hpp"
#include "platform/text/utf8.hpp"

namespace ovla::system {

namespace fs = std::filesystem;
namespace rt = platform::runtime;

namespace {

std::string trimmed(std::string_view text) { return std::string(platform::text::trim_white_space(text)); }

// The search goes on behind the inserted text, so a replacement that contains the placeholder
// itself is not expanded again and the loop ends. from must not be empty, since an empty string is
// found at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Compares whole arguments. The check for an empty b keeps the default from matching an empty
// argument.
bool has(const std::vector<std::string>& args, std::string_view a, std::string_view b = {}) {
  for (const auto& arg : args)
    if (arg == a || (!b.empty() && arg == b)) return true;
  return false;
}

}  // namespace

// Eight times the note's length plus 2 minutes, at most an hour: 60 s give 600 s, and from 435 s
// on the result stays at 3600. An unknown length counts as 0 and gives 120. The product is taken
// in 64 bits, so a huge length cannot wrap round to a short limit.
std::uint32_t local_transcription_limit(std::optional<std::uint32_t> duration_secs) {
  const std::uint64_t d = duration_secs.value_or(0);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(8 * d, 3480) + 120);
}

// Twice the length plus a minute, at most 15 minutes: 60 s give 180 s, and the cap is reached at
// 420 s.
std::uint32_t remote_transcription_limit(std::optional<std::uint32_t> duration_secs) {
  const std::uint64_t d = duration_secs.value_or(0);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(2 * d, 840) + 60);
}

// Sender, sending time and index together keep the folders of different notes apart.
// transcription_scratch_name_is takes this form to pieces again, so the two have to change
// together.
std::string transcription_scratch_name(const core::MessageRef& key, std::uint64_t index) {
  return "transcribe-" + core::service_id_display(key.sender) + "-" + std::to_string(key.sent_at) + "-" +
         std::to_string(index);
}

// Tells whether a name is one that transcription_scratch_name makes. It splits off the index and
// the time, parses each part, then builds the name again and compares. An index written as 00
// fails, since 0 is what would be written back.
bool transcription_scratch_name_is(std::string_view name) {
  constexpr std::string_view prefix = "transcribe-";
  if (!name.starts_with(prefix)) return false;
  // Read from the end: the sender's text holds dashes of its own.
  const std::size_t index_at = name.rfind('-');
  // The prefix ends in a dash, so the search for the index finds at least that one. The size check
  // keeps index_at - 1 from reaching back into the prefix.
  const std::size_t sent_at = index_at > prefix.size() ? name.rfind('-', index_at - 1) : std::string_view::npos;
  // A dash found inside the prefix means the name has too few parts.
  if (sent_at == std::string_view::npos || sent_at < prefix.size()) return false;
  std::string_view sender = name.substr(prefix.size(), sent_at - prefix.size());
  core::ServiceId id;
  if (sender.starts_with("PNI:")) {
    id.kind = core::ServiceIdKind::Pni;
    sender.remove_prefix(4);
  }
  const std::optional<core::Uuid> uuid = core::uuid_parse(sender);
  const std::optional<std::uint64_t> time =
      platform::text::decimal_u64(name.substr(sent_at + 1, index_at - sent_at - 1));
  const std::optional<std::uint64_t> index = platform::text::decimal_u64(name.substr(index_at + 1));
  if (!uuid || !time || !index) return false;
  id.uuid = *uuid;
  // The same name made again: no other spelling of the same numbers or sender counts.
  return transcription_scratch_name(core::MessageRef{.sent_at = *time, .sender = id}, *index) == name;
}

// Builds the command in one of two ways. If an argument of the configured command holds a
// placeholder, the placeholders are filled in and nothing is added, so the user controls the whole
// line. Otherwise the flags the program needs are appended, leaving out model and language where
// the user gave them. An empty setting runs "whisper".
TranscriberCommand transcriber_command(const app::VoiceSettings& settings, std::string_view file,
                                       std::string_view out_dir) {
  auto words = platform::text::split_white_space(settings.transcribe_command);
  TranscriberCommand command;
  command.program = words.empty() ? "whisper" : words.front();
  std::vector<std::string> templates;
  if (!words.empty()) templates.assign(words.begin() + 1, words.end());
  const bool templated = std::any_of(templates.begin(), templates.end(), [](const std::string& t) {
    return t.find("{file}") != std::string::npos || t.find("{model}") != std::string::npos ||
           t.find("{language}") != std::string::npos || t.find("{out_dir}") != std::string::npos;
  });
  const std::string& model = settings.transcribe_model;
  const std::string& language = settings.transcribe_language;
  if (templated) {
    // The command was split into words before this point, so a path with spaces put in for {file}
    // stays one argument.
    for (auto& t : templates) {
      replace_all(t, "{file}", file);
      replace_all(t, "{model}", model);
      replace_all(t, "{language}", language);
      replace_all(t, "{out_dir}", out_dir);
    }
    command.args = std::move(templates);
    return command;
  }
  auto& args = command.args;
  args = templates;
  // Searched for anywhere in the program text, so a full path to whisper-cli is recognised as
  // well.
  if (command.program.find("whisper-cli") != std::string::npos ||
      command.program.find("whisper-cpp") != std::string::npos) {
    if (!model.empty() && !has(templates, "--model", "-m")) args.insert(args.end(), {"-m", model});
    if (!language.empty() && !has(templates, "--language", "-l")) args.insert(args.end(), {"-l", language});
    // No output folder is passed here: whisper.cpp prints the transcript, -nt leaves out the
    // timestamps and -np the other messages. transcribe_local then finds no file and takes
    // standard output.
    args.insert(args.end(), {"-np", "-nt", "-f", std::string(file)});
  } else {
    if (!model.empty() && !has(templates, "--model")) args.insert(args.end(), {"--model", model});
    if (!language.empty() && !has(templates, "--language")) args.insert(args.end(), {"--language", language});
    // This form writes a text file into out_dir, which transcribe_local collects from the scratch
    // folder.
    args.insert(args.end(), {"--output_format", "txt", "--output_dir", std::string(out_dir), std::string(file)});
  }
  return command;
}

// Takes the transcript from the endpoint's JSON. An error, as an object with a message or as a
// plain string, wins over a text field beside it. An error of another shape, such as null, is
// passed over and the text is still used. Text that is blank after trimming counts as a failure.
std::expected<std::string, std::string> transcription_json_text(std::string_view body) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& error) {
    // transcribe_remote recognises a body that isn't JSON by the start of this message, so the
    // wording has to stay the same in both places.
    return std::unexpected(std::string("invalid JSON from transcription endpoint: ") + error.what());
  }
  if (value.is_object()) {
    if (auto error = value.find("error"); error != value.end()) {
      if (error->is_object()) {
        if (auto message = error->find("message"); message != error->end() && message->is_string())
          return std::unexpected(trimmed(message->get<std::string>()));
      } else if (error->is_string()) {
        return std::unexpected(trimmed(error->get<std::string>()));
      }
    }
    if (auto text = value.find("text"); text != value.end() && text->is_string()) {
      std::string transcript = trimmed(text->get<std::string>());
      if (transcript.empty()) return std::unexpected("transcription returned empty text");
      return transcript;
    }
  }
  return std::unexpected("transcription JSON response missing \"text\" field");
}

// The first usable key wins: the program's own variable, then the general one, then the keychain.
// A variable that is unset, blank or not valid UTF-8 is passed over rather than ending the search.
std::optional<std::string> transcription_api_key(const EnvLookup& env, const KeychainLookup& keychain) {
  for (const char* name : {"OVLA_TRANSCRIBE_API_KEY", "OPENAI_API_KEY"}) {
    auto value = env(name);
    if (!value || !platform::text::utf8_valid(*value)) continue;
    std::string key = trimmed(*value);
    if (!key.empty()) return key;
  }
  // The lookup may be an empty function, and calling one would throw.
  if (!keychain) return std::nullopt;
  auto found = keychain();
  if (!found) return std::nullopt;
  std::string key = trimmed(*found);
  if (key.empty()) return std::nullopt;
  return key;
}

// Runs a program and waits for it, up to a deadline of 3 s, so it belongs on a blocking thread, as
// in transcribe_remote.
std::optional<std::string> keychain_transcription_key() {
  return command_output_capture("secret-tool", {"lookup", "service", "ovla-transcribe"},
                                std::chrono::steady_clock::now() + std::chrono::seconds(3));
}

std::vector<std::string> curl_arguments(std::uint32_t limit, std::string_view file,
                                        const app::VoiceSettings& settings) {
  // The form's text fields go as --form-string, which curl takes literally (with -F a value that
  // starts with "@" or "<" would make curl read a file); the file name is quoted so that ";" or ","
  // in it cannot add form options.
  std::string quoted;
  // A quote or backslash gets a backslash in front, so a"b.ogg becomes a\"b.ogg inside the quoted
  // name.
  for (char c : file) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  // --fail-with-body makes an HTTP error end in a failing exit status while the body is still
  // printed, so the endpoint's own message can be read. "--config -" takes further options from
  // standard input, where the key is sent; as an argument it would show in the process list.
  std::vector<std::string> args = {"-sS",
                                   "--fail-with-body",
                                   "--max-time",
                                   std::to_string(limit),
                                   "--config",
                                   "-",
                                   "-F",
                                   "file=@\"" + quoted + "\"",
                                   "--form-string",
                                   "model=" + settings.transcribe_remote_model,
                                   "--form-string",
                                   "response_format=json"};
  if (!settings.transcribe_language.empty())
    args.insert(args.end(), {"--form-string", "language=" + settings.transcribe_language});
  // "--url" keeps an address that starts with "-" from reading as an option.
  args.insert(args.end(), {"--url", settings.transcribe_url});
  return args;
}

// One line of curl's config format. Inside its quotes a backslash or a quote needs a backslash in
// front, or the header would end early or change.
std::string curl_key_config(std::string_view key) {
  std::string escaped;
  for (char c : key) {
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  return "header = \"Authorization: Bearer " + escaped + "\"\n";
}

// The parameters are taken by value because the coroutine goes on after suspending, when
// references to the caller's objects may no longer hold.
rt::Task<std::expected<std::string, std::string>> transcribe_remote(std::optional<std::uint32_t> duration_secs,
                                                                    fs::path file, app::VoiceSettings settings) {
  const std::uint32_t limit = remote_transcription_limit(duration_secs);
  auto find_key = [] { return transcription_api_key(process_environment(), keychain_transcription_key); };
  auto key = co_await rt::spawn_blocking(std::move(find_key));
  // A failed lookup job and a lookup that found no key give the same message.
  if (!key || !*key) co_return std::unexpected(std::string(missing_key_text));
  auto args = curl_arguments(limit, platform::text::utf8_lossy(file.string()), settings);
  std::string config = curl_key_config(**key);
  // curl gets the limit as --max-time and the runner waits 5 s longer, so curl normally stops
  // first and can report the reason itself. For a 60 s note that is 180 s and 185 s.
  auto outcome =
      co_await command_run_captured_task("curl", std::move(args), std::move(config), std::chrono::seconds(limit + 5));
  if (outcome.timed_out)
    co_return std::unexpected("remote transcription timed out after " + std::to_string(limit) + "s");
  if (!outcome.run) co_return std::unexpected(spawn_failure_text("curl", outcome.run.error()));
  const CapturedRun& run = *outcome.run;
  if (run.status.success()) co_return transcription_json_text(run.out);
  auto body = transcription_json_text(run.out);
  // After a failure the endpoint's message is preferred, then what curl wrote to standard error,
  // then the bare exit status. A body that isn't JSON, such as a proxy's HTML page, says less than
  // curl's own message and is skipped.
  if (!body && !body.error().starts_with("invalid JSON")) co_return std::unexpected(body.error());
  std::string err = trimmed(platform::text::utf8_lossy(run.err));
  if (!err.empty()) co_return std::unexpected(std::move(err));
  co_return std::unexpected("curl exited with " + run.status.text());
}

rt::Task<std::expected<std::string, std::string>> transcribe_local(std::optional<std::uint32_t> duration_secs,
                                                                   core::MessageRef key, std::uint64_t index,
                                                                   fs::path attachments_dir, fs::path file,
                                                                   app::VoiceSettings settings) {
  const std::uint32_t limit = local_transcription_limit(duration_secs);
  const fs::path scratch = attachments_dir / transcription_scratch_name(key, index);
  auto setup = [scratch] { return app::scratch_prepare(scratch); };
  auto made = co_await rt::spawn_blocking(std::move(setup));
  // Two layers of failure: the blocking job itself, then the preparing of the folder.
  if (!made) co_return std::unexpected("transcription setup task: " + made.error());
  if (!*made) co_return std::unexpected(made->error().text());

  const auto command = transcriber_command(settings, platform::text::utf8_lossy(file.string()),
                                           platform::text::utf8_lossy(scratch.string()));
  // The folder is read and removed once the program has ended, in the job that ran it: a
  // transcription stopped (its voice note's message left) leaves nothing of it behind either.
  auto from_file = std::make_shared<std::expected<std::optional<std::string>, app::AppError>>();
  // The result is held through a shared pointer that the job owns too, so it has somewhere to
  // write even if this coroutine has been dropped by then.
  auto collect = [scratch, from_file] { *from_file = app::scratch_collect(scratch); };
  auto outcome = co_await command_run_captured_task(command.program, command.args, std::nullopt,
                                                    std::chrono::seconds(limit), std::move(collect));
  // A folder that cannot be read only means that standard output is used instead.
  std::optional<std::string> file_text = *from_file ? std::move(**from_file) : std::nullopt;

  const std::string& program = command.program;
  if (outcome.timed_out) co_return std::unexpected("'" + program + "' timed out after " + std::to_string(limit) + "s");
  if (!outcome.run) co_return std::unexpected(spawn_failure_text(program, outcome.run.error()));
  const CapturedRun& run = *outcome.run;
  // A failing exit status counts as an error even when a transcript file was collected, as it may
  // be incomplete.
  if (!run.status.success()) {
    std::string err = trimmed(platform::text::utf8_lossy(run.err));
    if (!err.empty()) co_return std::unexpected("'" + program + "': " + err);
    co_return std::unexpected("'" + program + "' exited with " + run.status.text());
  }
  // The collected file is preferred to standard output, which may hold progress messages as well.
  if (file_text) co_return std::move(*file_text);
  std::string out = trimmed(platform::text::utf8_lossy(run.out));
  if (!out.empty()) co_return out;
  co_return std::unexpected("'" + program + "' produced an empty transcript");
}

}  // namespace ovla::system

namespace ovla::loop {

// The bool beside the transcript is true when it came from the remote endpoint. key, index and
// attachments_dir serve to name and place the scratch folder, so the remote way leaves them
// unused.
platform::runtime::Task<std::expected<std::pair<std::string, bool>, std::string>> transcribe_voice_note(
    std::optional<std::uint32_t> duration_secs, core::MessageRef key, std::uint64_t index,
    std::filesystem::path attachments_dir, std::filesystem::path file, app::VoiceSettings settings) {
  if (settings.mode == app::TranscriptionMode::Remote) {
    auto remote = co_await system::transcribe_remote(duration_secs, std::move(file), std::move(settings));
    if (!remote) co_return std::unexpected(std::move(remote.error()));
    co_return std::pair<std::string, bool>{std::move(*remote), true};
  }
  auto local = co_await system::transcribe_local(duration_secs, std::move(key), index, std::move(attachments_dir),
                                                 std::move(file), std::move(settings));
  if (!local) co_return std::unexpected(std::move(local.error()));
  co_return std::pair<std::string, bool>{std::move(*local), false};
}

}  // namespace ovla::loop
