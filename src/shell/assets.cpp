/*
 * Looks a request path up in the embedded table and decompresses the match in memory. Nothing is
 * cached, so each request decompresses again.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

namespace korvane::shell {

Result<std::string> decompress(const EmbeddedAsset& asset) {
  std::string out(asset.original_size, '\0');
  std::size_t size = out.size();
  auto status = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &size,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  // The decoder takes `size` as the room available and sets it to the bytes written: a longer
  // stream fails outright, a shorter one is caught by the comparison.
  if (status != BROTLI_DECODER_RESULT_SUCCESS || size != asset.original_size) {
    return Error{"Corrupt page file " + std::string(asset.path)};
  }
  return out;
}

Result<ServedAsset> serve_asset(std::span<const EmbeddedAsset> assets, std::string_view path,
                                std::string_view index) {
  const EmbeddedAsset* document = nullptr;
  for (const auto& asset : assets) {
    if (asset.path == path) {
      auto body = decompress(asset);
      // A corrupt match is an error; the index does not stand in for it.
      if (!body) return Error{body.error()};
      return ServedAsset{std::string(asset.mime), std::move(body).value()};
    }
    // Noted in passing, so one scan serves both lookups.
    if (asset.path == index) document = &asset;
  }
  if (!document) return Error{"No page file " + std::string(index)};
  auto body = decompress(*document);
  if (!body) return Error{body.error()};
  return ServedAsset{std::string(document->mime), std::move(body).value()};
}

}  // namespace korvane::shell
