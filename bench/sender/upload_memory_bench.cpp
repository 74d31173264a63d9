// The memory an attachment upload holds: the peak of live heap bytes while the ciphertext of a
// file is produced, streamed (the file reader the upload hands to the HTTP client, read in the
// client's 64 KiB pieces) beside whole in memory (the file read into one buffer, padded and
// encrypted in place, as upload_attachment does with the buffer it is given). Counters: peak_heap_bytes above what was live before, and the throughput.
// The global allocation functions of this program count live bytes; nothing else uses them.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

#include "service/attachments/attachment_cipher.hpp"
#include "service/sender/upload.hpp"

namespace {

std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};

void* counted_alloc(std::size_t size) {
  // The size sits in front of the block so that delete knows what it frees.
  auto* block = static_cast<std::max_align_t*>(std::malloc(size + sizeof(std::max_align_t)));
  if (!block) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(block) = size;
  const std::int64_t now = live_bytes.fetch_add(std::int64_t(size)) + std::int64_t(size);
  std::int64_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {}
  return block + 1;
}

void counted_free(void* p) noexcept {
  if (!p) return;
  auto* block = static_cast<std::max_align_t*>(p) - 1;
  live_bytes.fetch_sub(std::int64_t(*reinterpret_cast<std::size_t*>(block)));
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

using namespace brenik;

// A file of `size` bytes in the temporary directory, removed at the end of the program.
struct BenchFile {
  std::filesystem::path path;
  explicit BenchFile(std::size_t size) {
    path = std::filesystem::temp_directory_path() /
           ("ovla-upload-bench-" + std::to_string(::getpid()) + "-" + std::to_string(size));
    std::ofstream out(path, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = char(i * 131);
    for (std::size_t written = 0; written < size; written += chunk.size())
      out.write(chunk.data(), std::streamsize(std::min(chunk.size(), size - written)));
  }
  ~BenchFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

const BenchFile& file_of(std::size_t size) {
  static std::map<std::size_t, std::unique_ptr<BenchFile>> files;
  auto& file = files[size];
  if (!file) file = std::make_unique<BenchFile>(size);
  return *file;
}

void report(benchmark::State& state, std::int64_t baseline, std::size_t size) {
  state.counters["peak_heap_bytes"] = double(peak_bytes.load() - baseline);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(size));
}

void BM_AttachmentCiphertextStreamed(benchmark::State& state) {
  const std::size_t size = std::size_t(state.range(0));
  const auto& file = file_of(size);
  AttachmentKey key{};
  AttachmentIv iv{};
  const std::int64_t baseline = live_bytes.load();
  peak_bytes.store(baseline);
  std::vector<std::uint8_t> piece(64 * 1024);
  for (auto _ : state) {
    auto reader = AttachmentFileReader::open(file.path, iv, key);
    if (!reader) {
      state.SkipWithError("the file did not open");
      return;
    }
    std::uint64_t total = 0;
    for (;;) {
      auto got = (*reader)->read(piece);
      if (!got || *got == 0) break;
      total += *got;
    }
    benchmark::DoNotOptimize(total);
  }
  report(state, baseline, size);
}

void BM_AttachmentCiphertextInMemory(benchmark::State& state) {
  const std::size_t size = std::size_t(state.range(0));
  const auto& file = file_of(size);
  AttachmentKey key{};
  AttachmentIv iv{};
  const std::int64_t baseline = live_bytes.load();
  peak_bytes.store(baseline);
  for (auto _ : state) {
    auto contents = read_attachment_file(file.path);
    if (!contents) {
      state.SkipWithError("the file did not read");
      return;
    }
    const std::uint64_t padded = attachment_padded_length(contents->size());
    contents->reserve(std::size_t(attachment_ciphertext_length(padded)));
    contents->resize(std::size_t(padded), 0);
    attachment_encrypt_in_place(iv, key, *contents);
    benchmark::DoNotOptimize(contents->data());
  }
  report(state, baseline, size);
}

}  // namespace

BENCHMARK(BM_AttachmentCiphertextStreamed)->Arg(1 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AttachmentCiphertextInMemory)->Arg(1 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);
