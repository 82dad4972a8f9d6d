// The freestanding memory and string routines shared by both subsystems and
// by the dependencies (libfdt and the XZ decoder call them by these names).
#pragma once
#include <stddef.h>

// Host unit tests link these routines beside the C library's, so there they
// carry a prefix; in the image they are the real names.
#ifdef ZARVO_HOST_TEST
#define ZARVO_LIBC(name) zarvo_##name
#else
#define ZARVO_LIBC(name) name
#endif

extern "C" {
void *ZARVO_LIBC(memcpy)(void *dest, const void *src, size_t n);
void *ZARVO_LIBC(memmove)(void *dest, const void *src, size_t n);
void *ZARVO_LIBC(memset)(void *dest, int c, size_t n);
int ZARVO_LIBC(memcmp)(const void *a, const void *b, size_t n);
void *ZARVO_LIBC(memchr)(const void *s, int c, size_t n);
size_t ZARVO_LIBC(strlen)(const char *s);
size_t ZARVO_LIBC(strnlen)(const char *s, size_t max);
int ZARVO_LIBC(strcmp)(const char *a, const char *b);
int ZARVO_LIBC(strncmp)(const char *a, const char *b, size_t n);
char *ZARVO_LIBC(strchr)(const char *s, int c);
char *ZARVO_LIBC(strrchr)(const char *s, int c);
char *ZARVO_LIBC(strstr)(const char *haystack, const char *needle);
}
