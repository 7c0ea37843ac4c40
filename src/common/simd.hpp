#pragma once

#include <cstdint>

// The vector instruction sets the byte scanners may use. The program is built for plain
// x86-64, whose SSE2 is always there; the wider sets are chosen at run time, per function,
// and every vector path has a scalar twin that gives the same bytes (the tests run both).
namespace orvelvpn::simd {

enum class Level : std::uint8_t { Scalar, Sse2, Ssse3, Avx2 };

// The widest level this CPU and system run; Scalar off x86-64. Asked once, then cached.
Level best();

}  // namespace orvelvpn::simd

#if (defined(__x86_64__) || defined(_M_X64) || defined(_M_AMD64)) && !defined(ORVELVPN_NO_SIMD)
#define ORVELVPN_X86_SIMD 1
#else
#define ORVELVPN_X86_SIMD 0
#endif

// A body that must be compiled into its caller, so that it takes the caller's set.
#if defined(__GNUC__) || defined(__clang__)
#define ORVELVPN_INLINE inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#define ORVELVPN_INLINE __forceinline
#else
#define ORVELVPN_INLINE inline
#endif

// A function whose calls are all compiled into it (those the compiler can see): for the
// few hot ones made of many small steps, such as the string writes of a record.
#if defined(__GNUC__) || defined(__clang__)
#define ORVELVPN_FLATTEN __attribute__((flatten))
#else
#define ORVELVPN_FLATTEN
#endif

// Marks a function compiled for a wider set than the build's; MSVC needs no mark.
#if ORVELVPN_X86_SIMD && (defined(__GNUC__) || defined(__clang__))
#define ORVELVPN_TARGET(isa) __attribute__((target(isa)))
#else
#define ORVELVPN_TARGET(isa)
#endif
