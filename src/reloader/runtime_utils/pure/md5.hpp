// MD5 digests (RFC 1321) without Python: the disk caches name and check
// their entries by the MD5 of a path or of a source file. hashlib would do,
// but importing it loads OpenSSL, a few milliseconds of every start for a
// digest that guards against nothing but accidental mismatch.
#pragma once

#include <cstddef>
#include <string>

namespace ts::md5 {

// The digest of `size` bytes at `data`, as 32 lower-case hex digits
// (hashlib.md5(data).hexdigest()). Thread-safe; never throws but bad_alloc.
std::string hex_digest(const unsigned char* data, std::size_t size);

}  // namespace ts::md5
