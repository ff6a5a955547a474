#include "syntax/io_tlv.h"

#include <algorithm>
#include <cstdint>

namespace zel {

std::ostream&
writeTlv(const PayloadBuffer& buf, std::ostream& os)
{
  const uint32_t length = uint32_t(buf.size());
  os.put(char(buf.type & 0xff));
  os.put(char(length >> 24));
  os.put(char(length >> 16));
  os.put(char(length >> 8));
  os.put(char(length));
  os.write(buf.data(), std::streamsize(buf.size()));
  return os;
}

std::istream&
readTlv(std::istream& is, PayloadBuffer* buf)
{
  buf->clear();

  // At the end of the input the end-of-file value is kept as the type;
  // the stream's state is what tells the caller that nothing came.
  buf->type = PayloadType(is.get());

  uint32_t length = 0;
  for (int i = 0; i < 4; i++)
    length = (length << 8) | uint8_t(is.get());
  if (!is)
    return is;

  // The declared length is outside input: grow the buffer only as bytes
  // actually arrive, so that a damaged length fails at the end of the
  // data instead of allocating up to 4 GiB first.
  constexpr size_t kChunk = size_t(1) << 20;
  size_t remaining = length;
  while (remaining) {
    const size_t chunk = std::min(remaining, kChunk);
    const size_t have = buf->size();
    buf->resize(have + chunk);
    is.read(buf->data() + have, std::streamsize(chunk));
    const size_t got = size_t(is.gcount());
    if (got < chunk) {
      buf->resize(have + got);
      return is;
    }
    remaining -= chunk;
  }
  return is;
}

}  // namespace zel
