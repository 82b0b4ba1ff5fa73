// bench-deps: vwa_contact_envelope vwa_crypto
// Key derivation against the speed of SHA-256 itself, side by side in one run: 100000 PBKDF2
// iterations are 200000 SHA-256 compressions, so "OpenSSL SHA-256 over 200000 blocks" is the
// floor to compare with. Also OpenSSL's own PBKDF2, and sealing/opening envelopes by size.
#define OPENSSL_SUPPRESS_DEPRECATED  // the low-level SHA-256 context, measured beside EVP
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "contact/envelope/envelope.h"
#include "contact/token/token.h"
#include "contact/token/token_format.h"
#include "crypto/aes_gcm.h"
#include "crypto/key.h"
#include "crypto/pbkdf2.h"
#include "crypto/sha256.h"

namespace {

using contact::token::kIterations;
using contact::token::kSalt;
using crypto::Sha256Engine;

constexpr std::string_view kPassword = "pool-secret";
// Each PBKDF2 iteration is one HMAC, and once the inner and outer pad states are computed an HMAC
// over a 32-byte digest takes two compressions, hence the factor of 2.
constexpr std::size_t kChainedBlocks = 2 * kIterations;

void BM_OpenSslSha256ChainedBlocks(benchmark::State& state) {
  // SHA-256 works on 64-byte blocks, so 200000 blocks make a message of 12800000 bytes; the final
  // padding adds one block, too little to matter. As one message, each compression waits for the
  // one before it, as in the PBKDF2 chain. The string is built before the loop and is not timed.
  const std::string data(kChainedBlocks * 64, 'x');
  std::array<unsigned char, 32> digest{};
  for (auto _ : state) {
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.counters["blocks"] = static_cast<double>(kChainedBlocks);
}
BENCHMARK(BM_OpenSslSha256ChainedBlocks)->Unit(benchmark::kMillisecond);

// The shared body of the three engine benchmarks, which differ only in the engine they pass. The
// key is 32 bytes, exactly one SHA-256 output, so PBKDF2 runs its chain of iterations once; asking
// for 33 bytes would run it twice and spoil the comparison with the chained blocks.
void derive(benchmark::State& state, Sha256Engine engine) {
  // Checked before the loop, so that an engine this processor lacks is reported as skipped and
  // never called.
  if (!crypto::sha256EngineAvailable(engine)) {
    state.SkipWithError("engine not available on this processor");
    return;
  }
  std::array<std::uint8_t, 32> key{};
  for (auto _ : state) {
    crypto::pbkdf2SHA256(engine, kPassword, kSalt, kIterations, key);
    benchmark::DoNotOptimize(key);
  }
}
void BM_Pbkdf2Best(benchmark::State& state) { derive(state, Sha256Engine::kBest); }
void BM_Pbkdf2ShaNi(benchmark::State& state) { derive(state, Sha256Engine::kShaNi); }
void BM_Pbkdf2Portable(benchmark::State& state) { derive(state, Sha256Engine::kPortable); }
BENCHMARK(BM_Pbkdf2Best)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pbkdf2ShaNi)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pbkdf2Portable)->Unit(benchmark::kMillisecond);

void BM_Pbkdf2OpenSsl(benchmark::State& state) {
  std::array<unsigned char, 32> key{};
  for (auto _ : state) {
    // Same password, salt, iteration count and key length as in derive(), so the two timings
    // compare directly. The casts are there because this function takes its lengths as int.
    PKCS5_PBKDF2_HMAC(kPassword.data(), static_cast<int>(kPassword.size()),
                      reinterpret_cast<const unsigned char*>(kSalt.data()), static_cast<int>(kSalt.size()),
                      static_cast<int>(kIterations), EVP_sha256(), static_cast<int>(key.size()), key.data());
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_Pbkdf2OpenSsl)->Unit(benchmark::kMillisecond);

// The digest of a presented API key, as the key check takes it on every request: the one-shot
// sha256() beside the ways it could be taken, the library's EVP one-shot and its low-level
// context.
constexpr std::string_view kApiKey = "bench-key-0123456789abcdef0123456";

// The key is 33 bytes, which with the padding fits in one 64-byte block. Each digest is thus a
// single compression, and the three variants differ mainly in what they do around it.
void BM_KeyDigestSha256(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(crypto::sha256(kApiKey));
}
void BM_KeyDigestEvpOneShot(benchmark::State& state) {
  std::array<unsigned char, 32> digest{};
  for (auto _ : state) {
    unsigned int n = 0;
    EVP_Digest(kApiKey.data(), kApiKey.size(), digest.data(), &n, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
}
void BM_KeyDigestLowLevelContext(benchmark::State& state) {
  std::array<unsigned char, 32> digest{};
  for (auto _ : state) {
    SHA256_CTX context;
    SHA256_Init(&context);
    SHA256_Update(&context, kApiKey.data(), kApiKey.size());
    SHA256_Final(digest.data(), &context);
    // Inside the loop on purpose of the measurement: the cost of clearing the context counts
    // towards each digest.
    OPENSSL_cleanse(&context, sizeof context);
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(BM_KeyDigestSha256);
BENCHMARK(BM_KeyDigestEvpOneShot);
BENCHMARK(BM_KeyDigestLowLevelContext);

// Only the text varies with the size. The payload is filled by position, in the order Kind,
// Namespace, Target, Text, Via; all are given as strings, so swapping two would still compile.
contact::envelope::SarnPacket packetOfSize(std::size_t textBytes) {
  contact::envelope::SarnPayload payload{"task", "default", "", std::string(textBytes, 'a'), "vorn-web-agent"};
  return contact::envelope::SarnPacket{"pc-1765000000000-0011223344556677", "bench", "task", payload, 1765000000000};
}

// 100 bytes, 10240 bytes and 1048576 bytes: fixed costs per call dominate the first, throughput
// the last.
void sizes(benchmark::internal::Benchmark* b) { b->Arg(100)->Arg(10 << 10)->Arg(1 << 20); }

void BM_AesGcmSeal(benchmark::State& state) {
  const std::array<std::uint8_t, crypto::kKeyBytes> bytes{};
  const crypto::Key key(bytes);
  // One nonce serves every iteration, which is acceptable only because the results are discarded;
  // GCM needs a fresh nonce for each message under a key.
  const std::array<std::uint8_t, crypto::kNonceBytes> nonce{};
  const std::string plain(static_cast<std::size_t>(state.range(0)), 'p');
  for (auto _ : state) {
    auto sealed =
        crypto::aes256GcmSeal(key, nonce, {reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()});
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AesGcmSeal)->Apply(sizes);

void sealEnvelopeBench(benchmark::State& state, std::string_view alg) {
  const contact::envelope::SarnPacket packet = packetOfSize(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // A new LazyKey each time, so no derived key carries over between iterations. With
    // "aes-256-gcm" the time therefore includes a key derivation, and at 100 bytes the byte rate
    // mostly reflects that.
    auto text = contact::envelope::sealEnvelope(alg, contact::token::LazyKey(kPassword), packet);
    if (!text) state.SkipWithError(text.error().text().c_str());
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void openEnvelopeBench(benchmark::State& state, std::string_view alg) {
  const auto text = contact::envelope::sealEnvelope(alg, contact::token::LazyKey(kPassword),
                                                    packetOfSize(static_cast<std::size_t>(state.range(0))));
  // Returns before the loop, which dereferences the sealed text.
  if (!text) {
    state.SkipWithError(text.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    auto opened = contact::envelope::openEnvelope(*text, contact::token::LazyKey(kPassword));
    if (!opened) state.SkipWithError(opened.error().text().c_str());
    benchmark::DoNotOptimize(opened);
  }
  // Counts the bytes of message text, not the longer envelope around them, so seal and open rates
  // share one basis.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_SealEnvelopeNone(benchmark::State& state) { sealEnvelopeBench(state, "none"); }
void BM_OpenEnvelopeNone(benchmark::State& state) { openEnvelopeBench(state, "none"); }
void BM_SealEnvelopeAes(benchmark::State& state) { sealEnvelopeBench(state, "aes-256-gcm"); }
void BM_OpenEnvelopeAes(benchmark::State& state) { openEnvelopeBench(state, "aes-256-gcm"); }
BENCHMARK(BM_SealEnvelopeNone)->Apply(sizes);
BENCHMARK(BM_OpenEnvelopeNone)->Apply(sizes);
BENCHMARK(BM_SealEnvelopeAes)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenEnvelopeAes)->Apply(sizes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
