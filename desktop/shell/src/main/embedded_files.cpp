/*
 * Looks up compiled-in files by path and unpacks them on request. The constructor indexes the
 * table without copying it, so the table's entries and keys must outlive the object. get
 * decompresses afresh at each call and keeps no cache.
 */
#include "embedded_files.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace ostrafen {

std::optional<std::string> decode_brotli_stream(const unsigned char* data, std::size_t size) {
  constexpr std::size_t kStep = 4096;
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!st) return std::nullopt;

  std::string out;
  uint8_t buf[kStep];
  std::size_t offset = 0;
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  while (true) {
    // Input goes in by pieces of at most 4096 bytes: an entry of 5000 takes 4096, then 904. The
    // inner loop empties the decoder's output before more input is offered.
    std::size_t chunk = std::min(kStep, size - offset);
    const uint8_t* next_in = data + offset;
    std::size_t avail_in = chunk;
    do {
      uint8_t* next_out = buf;
      std::size_t avail_out = kStep;
      r = BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out,
                                        nullptr);
      out.append(reinterpret_cast<char*>(buf), kStep - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // Only consumed bytes count, so leftovers after the stream's end leave offset short of size
    // and are noticed below.
    offset += chunk - avail_in;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // A complete stream is the whole entry: bytes after its end are damage.
      if (offset != size) return std::nullopt;
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // Needs more input: a stream that stops here ended early.
    if (offset >= size) return std::nullopt;
  }
}

EmbeddedFiles::EmbeddedFiles(const EmbeddedTable& table) {
  for (std::size_t i = 0; i < table.count; ++i) {
    const EmbeddedEntry& e = table.entries[i];
    // Entries without data stay out of the index, so get reports them as missing and size() does
    // not count them.
    if (e.data == nullptr) continue;
    // emplace keeps the first entry when a key occurs twice.
    index_.emplace(std::string_view(e.key), &e);
  }
}

std::optional<std::string> EmbeddedFiles::get(std::string_view key) const {
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  return decode_brotli_stream(it->second->data, it->second->size);
}

}  // namespace ostrafen
