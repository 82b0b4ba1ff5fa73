// bench-deps: vwa_contact_envelope vwa_core OpenSSL::Crypto
// The floor under sealing and opening an envelope of the sizes crypto_bench measures: one pass of
// OpenSSL's own Base64 over the packet's bytes (encoding to seal under "none", decoding to open).
// A "none" envelope cannot be made with less; an "aes-256-gcm" one adds a key derivation and one
// AES-GCM pass, which crypto_bench measures apart (BM_Pbkdf2Best, BM_AesGcmSeal).
#include <openssl/evp.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "contact/envelope/envelope.h"
#include "contact/token/token.h"
#include "core/base64.h"

namespace {

// The packet bytes of an envelope carrying `textBytes` of text, as crypto_bench builds it.
std::string packetBytes(std::size_t textBytes) {
  contact::envelope::SarnPayload payload{"task", "default", "", std::string(textBytes, 'a'), "vorn-web-agent"};
  const contact::envelope::SarnPacket packet{"pc-1765000000000-0011223344556677", "bench", "task", payload,
                                             1765000000000};
  const std::string envelope = *contact::envelope::sealEnvelope("none", contact::token::LazyKey(""), packet);
  const std::size_t at = envelope.find("\"ct\":\"") + 6;
  return *core::base64Decode(envelope.substr(at, envelope.rfind('"') - at));
}

void sizes(benchmark::internal::Benchmark* b) { b->Arg(100)->Arg(10 << 10)->Arg(1 << 20); }

void BM_OpenSslBase64Encode(benchmark::State& state) {
  const std::string bytes = packetBytes(static_cast<std::size_t>(state.range(0)));
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  for (auto _ : state) {
    const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenSslBase64Encode)->Apply(sizes);

void BM_OpenSslBase64Decode(benchmark::State& state) {
  const std::string bytes = packetBytes(static_cast<std::size_t>(state.range(0)));
  std::vector<unsigned char> text(4 * ((bytes.size() + 2) / 3) + 1);
  const int len = EVP_EncodeBlock(text.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
  std::vector<unsigned char> out(text.size());
  for (auto _ : state) {
    const int n = EVP_DecodeBlock(out.data(), text.data(), len);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenSslBase64Decode)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
