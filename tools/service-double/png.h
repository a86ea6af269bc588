// A small PNG writer for the pictures the doubles serve: RGB, 8 bits, one
// IDAT chunk. The header may claim another size than the rows hold, for
// pictures that lie about themselves.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>

namespace kolv::png {

inline void bigEndian(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += char((v >> shift) & 0xFF);
}

inline void chunk(std::string& out, const char* type, const std::string& data) {
  bigEndian(out, uint32_t(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  bigEndian(out, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

// rows: the pixels, rowBytes to a row, each row without its filter byte.
inline std::string encode(size_t claimedW, size_t claimedH, const std::string& rows, size_t rowBytes) {
  std::string raw;
  for (size_t at = 0; at < rows.size(); at += rowBytes) raw += '\0' + rows.substr(at, rowBytes);
  uLongf packed = compressBound(uLong(raw.size()));
  std::string idat(packed, '\0');
  compress2(reinterpret_cast<Bytef*>(idat.data()), &packed, reinterpret_cast<const Bytef*>(raw.data()),
            uLong(raw.size()), 6);
  idat.resize(packed);
  std::string ihdr;
  bigEndian(ihdr, uint32_t(claimedW));
  bigEndian(ihdr, uint32_t(claimedH));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB
  std::string out = "\x89PNG\r\n\x1a\n";
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", idat);
  chunk(out, "IEND", {});
  return out;
}

}  // namespace kolv::png
