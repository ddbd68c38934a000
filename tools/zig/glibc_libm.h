/* Included first in every source the portable wheel compiles (toolchain.cmake).
 * zig links its own exp and log unless a source names glibc's by version: the
 * glibc versions it targets export them under the processor's first glibc
 * version only. Bound to glibc's, they give the results of the g++ build,
 * which calls the same code in libm. */
#if defined(__x86_64__)
__asm__(".symver exp,exp@GLIBC_2.2.5");
__asm__(".symver log,log@GLIBC_2.2.5");
#elif defined(__aarch64__)
__asm__(".symver exp,exp@GLIBC_2.17");
__asm__(".symver log,log@GLIBC_2.17");
#endif
