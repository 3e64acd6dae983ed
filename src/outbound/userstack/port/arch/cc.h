/*
 * Gives lwIP its byte-order, diagnostic, assertion and random-number macros through compiler
 * builtins and libc; a failed assertion aborts the process.
 */
#pragma once
// Compiler and C library glue of the stack for Linux (glibc, GCC or Clang).
#include <endian.h>
#include <inttypes.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#ifndef BYTE_ORDER
#define BYTE_ORDER __BYTE_ORDER
#endif

#if BYTE_ORDER == LITTLE_ENDIAN
// On a little-endian host 0x1234 becomes 0x3412.
#define lwip_htons(x) ((u16_t)__builtin_bswap16((u16_t)(x)))
#define lwip_htonl(x) ((u32_t)__builtin_bswap32((u32_t)(x)))
#endif

#ifdef __cplusplus
extern "C" {
#endif
void qv_lwip_platform_assert(const char* msg, const char* file, int line);
#ifdef __cplusplus
}
#endif

// x brings its own parentheses, so printf x expands to a complete call.
#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
    printf x;                 \
  } while (0)
#define LWIP_PLATFORM_ASSERT(x) qv_lwip_platform_assert((x), __FILE__, __LINE__)

#define LWIP_RAND() ((u32_t)arc4random())
