#include "engine/random_stream.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/core/errno_text.h"

namespace nullvane {

namespace {

struct CipherContext {
  CipherContext() : ctx(EVP_CIPHER_CTX_new()) {}
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;
  EVP_CIPHER_CTX* ctx;
};

// Zeros to encrypt: the keystream is the cipher of nothing.
constexpr size_t kChunk = size_t{64} << 10;
const uint8_t kZeros[kChunk] = {};

}  // namespace

std::shared_ptr<const RandomStream> RandomStream::fromSystem(std::string* error) {
  Key key{};
  size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::getrandom(key.data() + got, key.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (error) *error = "the system gives no random bytes (" + errnoText(errno) + ")";
      return nullptr;
    }
    got += static_cast<size_t>(n);
  }
  auto stream = std::make_shared<const RandomStream>(key);
  uint8_t probe[16];
  if (!stream->fill(0, 0, probe, sizeof probe)) {
    if (error) *error = "the AES cipher of libcrypto cannot be set up";
    return nullptr;
  }
  return stream;
}

bool RandomStream::fill(uint64_t id, uint64_t offset, uint8_t* out, size_t length) const {
  // The counter block: the stream's id, then the number of the 16-byte
  // block at `offset`, both big-endian as the cipher counts.
  uint8_t iv[16];
  const uint64_t block = offset / 16;
  for (int i = 0; i < 8; ++i) {
    iv[i] = static_cast<uint8_t>(id >> (56 - 8 * i));
    iv[8 + i] = static_cast<uint8_t>(block >> (56 - 8 * i));
  }
  CipherContext cipher;
  if (cipher.ctx == nullptr || EVP_EncryptInit_ex(cipher.ctx, EVP_aes_128_ctr(), nullptr, key_.data(), iv) != 1) {
    return false;
  }
  int n = 0;
  uint8_t skipped[16];
  const size_t skip = static_cast<size_t>(offset % 16);
  if (skip != 0 && EVP_EncryptUpdate(cipher.ctx, skipped, &n, kZeros, static_cast<int>(skip)) != 1) return false;
  for (size_t done = 0; done < length;) {
    const size_t piece = std::min(kChunk, length - done);
    if (EVP_EncryptUpdate(cipher.ctx, out + done, &n, kZeros, static_cast<int>(piece)) != 1) return false;
    done += piece;
  }
  return true;
}

}  // namespace nullvane
