/*
 * Turns a key, a stream id and a byte offset into AES-128-CTR keystream, and keeps one piece
 * generated ahead for a sequential reader. The generator holds only its key and sets up a new
 * cipher context on every fill, so threads can share it without a lock. The prefetcher swaps two
 * buffers between the caller and one worker thread: the caller reads one while the worker fills
 * the other. A request that doesn't match the prepared piece is generated on the calling thread.
 */
#include "engine/random_stream.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <cstring>

#include "platform/core/errno_text.h"

namespace nullvane {

namespace {

// Frees the context on every return path of a fill. Copying is deleted because two owners would
// free the same context.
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
    // A signal can interrupt the call before any byte arrives; that is a retry, not a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (error) *error = "the system gives no random bytes (" + errnoText(errno) + ")";
      return nullptr;
    }
    // A call may deliver fewer bytes than asked, so the next one continues behind those already in
    // the key.
    got += static_cast<size_t>(n);
  }
  auto stream = std::make_shared<const RandomStream>(key);
  // A trial block brings out a cipher failure here, before any caller holds the stream.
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
  // Offset 100 gives block 6 and, below, 4 bytes to skip. The block number stays under 2^60, so
  // counting up from it does not carry into the id half.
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
  // The cipher starts only at a block boundary; encrypting the skipped bytes moves the keystream
  // to the exact offset.
  if (skip != 0 && EVP_EncryptUpdate(cipher.ctx, skipped, &n, kZeros, static_cast<int>(skip)) != 1) return false;
  for (size_t done = 0; done < length;) {
    // A piece cannot exceed the zero buffer it reads from, which also keeps its length within int.
    const size_t piece = std::min(kChunk, length - done);
    if (EVP_EncryptUpdate(cipher.ctx, out + done, &n, kZeros, static_cast<int>(piece)) != 1) return false;
    done += piece;
  }
  return true;
}

struct StreamPrefetch::State {
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  struct Piece {
    std::unique_ptr<uint8_t, Free> bytes;
    uint64_t id = 0;
    uint64_t offset = 0;
    size_t length = 0;
    bool ok = false;
  };

  std::shared_ptr<const RandomStream> stream;
  size_t maxLength;
  Piece current;  // what get() last returned
  Piece next;     // being generated, or generated, for the piece after it
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable done;
  // Also decides who may touch `next`: the worker while true, get() while false. Guarded by
  // `mutex`.
  bool busy = false;   // the thread works on `next`
  bool quit = false;
  std::thread thread;

  static std::unique_ptr<uint8_t, Free> buffer(size_t length) {
    // aligned_alloc wants a size that is a multiple of the alignment: 5000 bytes become 8192.
    auto* p = static_cast<uint8_t*>(std::aligned_alloc(4096, (length + 4095) / 4096 * 4096));
    if (p == nullptr) throw std::bad_alloc();
    return std::unique_ptr<uint8_t, Free>(p);
  }

  State(std::shared_ptr<const RandomStream> s, size_t max) : stream(std::move(s)), maxLength(max) {
    current.bytes = buffer(maxLength);
    next.bytes = buffer(maxLength);
    // Started last, once both buffers exist.
    thread = std::thread([this] { run(); });
  }
  ~State() {
    {
      std::lock_guard lock(mutex);
      quit = true;
    }
    wake.notify_all();
    // A fill in progress is finished first, so the buffers outlive the worker's use of them.
    thread.join();
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return quit || busy; });
      if (quit) return;
      const uint64_t id = next.id;
      const uint64_t offset = next.offset;
      const size_t length = next.length;
      uint8_t* out = next.bytes.get();
      // Generated without the lock; `busy` keeps get() away from this buffer meanwhile.
      lock.unlock();
      const bool ok = stream->fill(id, offset, out, length);
      lock.lock();
      next.ok = ok;
      busy = false;
      done.notify_all();
    }
  }
};

StreamPrefetch::StreamPrefetch(std::shared_ptr<const RandomStream> stream, size_t maxLength)
    : state_(std::make_unique<State>(std::move(stream), maxLength)) {}

StreamPrefetch::~StreamPrefetch() = default;

const uint8_t* StreamPrefetch::get(uint64_t id, uint64_t offset, size_t length) {
  State& s = *state_;
  if (length > s.maxLength) return nullptr;
  std::unique_lock lock(s.mutex);
  s.done.wait(lock, [&] { return !s.busy; });
  // A longer prepared piece also serves a shorter request, as when writes shrink.
  const bool hit = s.next.ok && s.next.id == id && s.next.offset == offset && s.next.length >= length;
  // Done on a miss too: the buffer handed out last time becomes the worker's next target, which
  // ends the validity of that pointer.
  std::swap(s.current, s.next);
  if (!hit) {
    lock.unlock();
    if (!s.stream->fill(id, offset, s.current.bytes.get(), length)) return nullptr;
    lock.lock();
    s.current.id = id;
    s.current.offset = offset;
    s.current.length = length;
    s.current.ok = true;
  }
  // The writer goes on where this piece ends; a whole buffer serves it
  // whatever length it asks for next.
  s.next.id = id;
  s.next.offset = offset + length;
  s.next.length = s.maxLength;
  s.next.ok = false;
  s.busy = true;
  lock.unlock();
  s.wake.notify_all();
  return s.current.bytes.get();
}

}  // namespace nullvane
