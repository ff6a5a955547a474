#pragma once

#include <istream>
#include <ostream>

#include "syntax/PayloadBuffer.h"

namespace zel {

// The bitstream is a plain sequence of frames: one type byte, the payload
// length as four bytes big-endian, the payload bytes.

// Writes the frame of buf at the stream's position; failures show in the
// stream's state.
std::ostream& writeTlv(const PayloadBuffer& buf, std::ostream& os);

// Reads the next frame into buf.  A stream left failed means there is no
// further payload: a clean end of the input, or a frame cut short (whose
// buffer is then not to be used).
std::istream& readTlv(std::istream& is, PayloadBuffer* buf);

}  // namespace zel
