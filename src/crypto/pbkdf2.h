// PBKDF2 with HMAC-SHA-256 as the pseudo-random function, keyed with the password.
//
// This is the costly step of every sealed-token operation, so it runs close to the speed of raw
// SHA-256: the inner and outer HMAC states are computed once, and each iteration is exactly two
// SHA-256 compressions of fixed 64-byte blocks (U in words, then the constant padding). On x86
// processors with the SHA extensions the compressions use them; elsewhere a portable compression
// function runs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "crypto/sha256.h"

namespace crypto {

// The compression engines of the derivation, selectable for tests and benchmarks.
enum class Sha256Engine { kBest, kPortable, kShaNi };

// kBest and kPortable always; kShaNi when the processor has the SHA extensions and SSE4.1.
bool sha256EngineAvailable(Sha256Engine engine);

// The keyLen-byte key for `password` and `salt` after `iter` iterations, as any conforming
// PBKDF2-HMAC-SHA-256 computes it (block counter 1, 2, ... for keys longer than 32 bytes).
// An `iter` below 1 counts as 1; a `keyLen` below 1 gives the empty string.
// The caller owns the result and wipes it when it holds a key.
std::string pbkdf2SHA256(std::string_view password, std::string_view salt, std::int64_t iter, std::int64_t keyLen);

// The same into `out` (out.size() bytes), for callers that keep the key off the heap.
void pbkdf2SHA256(std::string_view password, std::string_view salt, std::int64_t iter, std::span<std::uint8_t> out);

// REQUIRES: sha256EngineAvailable(engine).
void pbkdf2SHA256(Sha256Engine engine, std::string_view password, std::string_view salt, std::int64_t iter,
                  std::span<std::uint8_t> out);

}  // namespace crypto
