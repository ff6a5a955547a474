#include "geometry/octree/geometry_octree_streams.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zel {

std::vector<uint8_t>
joinOctreeStreams(const std::vector<std::vector<uint8_t>>& streams, bool bypassStream)
{
  std::vector<uint8_t> data;
  std::vector<size_t> offsets;
  for (const auto& s : streams) {
    offsets.push_back(data.size());
    data.insert(data.end(), s.begin(), s.end());
  }
  if (!bypassStream)
    return data;

  std::vector<uint8_t> bypass;
  for (size_t i = streams.size(); i-- > 0;) {
    const size_t o = offsets[i];
    const size_t L = streams[i].size();
    // A stream whose last chunk is whole needs nothing.
    if (L % 256 == 0)
      continue;
    const size_t c = o + L / 256 * 256;
    const size_t aecEnd = c + 1 + data[c];
    if (aecEnd >= o + L)
      continue;
    const size_t k = o + L - aecEnd;
    const size_t m = data.size() - c >= 256 ? 256 - L % 256 : data.size() - (o + L);
    bypass.assign(data.begin() + ptrdiff_t(aecEnd), data.begin() + ptrdiff_t(o + L));
    std::memmove(&data[aecEnd], &data[o + L], m);
    std::memcpy(&data[aecEnd + m], bypass.data(), k);
  }
  return data;
}

std::vector<uint8_t>
joinOctreeStreams(
  std::vector<std::unique_ptr<EntropyEncoderWrapper>>& coders, bool bypassStream)
{
  std::vector<std::vector<uint8_t>> streams;
  for (auto& c : coders) {
    const size_t n = c->stop();
    streams.emplace_back(c->buffer(), c->buffer() + n);
  }
  return joinOctreeStreams(streams, bypassStream);
}

void
OctreeStreamRestarter::restart(EntropyDecoderWrapper& dec)
{
  dec.stop();
  const uint8_t* base = dec.position();
  const uint8_t* end = base + dec.remaining();

  if (!dec.bypassStream()) {
    dec.setBuffer(size_t(end - base), base);
    dec.start();
    return;
  }

  auto fail = [] {
    throw std::runtime_error("geometry brick: entropy stream boundary outside the data");
  };
  const auto& r = dec.chunkStream();
  const uint8_t* C = r.aecNextChunk;
  if (!C || C <= base || C > end)
    fail();

  // The chunk the last arithmetic-coded byte came from (it ends at C, or
  // at the end of the data when it was cut short there).
  const uint8_t* chunk = base + (C - 1 - base) / 256 * 256;
  const uint8_t* s = chunk + 1 + chunk[0];
  if (s > end)
    fail();

  // The next stream starts after the chunk's arithmetic-coded bytes, or,
  // when the stream's last bypass bits were read from this chunk, the
  // next stream's first bytes sit below them and are moved back up.
  std::vector<uint8_t> next(s, end);
  size_t start = 0;
  if (r.bypassNextChunk && r.bypassNextChunk >= C) {
    const uint8_t* pos = r.bypassPos;
    if (!pos || pos < chunk || pos >= C)
      fail();
    // The count field of the bypass bytes takes 3 bits: when they do not
    // fit below the last bit read, they took the byte below it.
    const int consumed = std::min(r.bypassBitsLeft, 8) - r.bitsInByte;
    const uint8_t* q = 8 - consumed >= 3 ? pos : pos - 1;
    const size_t moved = q >= s ? size_t(q - s + 1) : 0;
    start = size_t(C - s) - moved;
    std::memmove(next.data() + start, next.data(), moved);
  }
  dec.setOwnedBuffer(std::move(next), start);
  dec.start();
}

}  // namespace zel
