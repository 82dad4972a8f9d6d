// Memory and string routines as plain byte loops: no argument needs any
// alignment, and nothing here depends on the processor's unaligned access.
// Built with -fno-tree-loop-distribute-patterns so that the compiler cannot
// turn a loop back into a call of the routine it sits in.
#include "zarvo/string.h"

extern "C" {

void *ZARVO_LIBC(memcpy)(void *dest, const void *src, size_t n)
{
    unsigned char *d = static_cast<unsigned char *>(dest);
    const unsigned char *s = static_cast<const unsigned char *>(src);
    while (n--)
        *d++ = *s++;
    return dest;
}

void *ZARVO_LIBC(memmove)(void *dest, const void *src, size_t n)
{
    unsigned char *d = static_cast<unsigned char *>(dest);
    const unsigned char *s = static_cast<const unsigned char *>(src);
    if (d < s)
        return ZARVO_LIBC(memcpy)(dest, src, n);
    // Destination at or above the source: copy from the end down, so an
    // overlapping source is read before it is overwritten.
    d += n;
    s += n;
    while (n--)
        *--d = *--s;
    return dest;
}

void *ZARVO_LIBC(memset)(void *dest, int c, size_t n)
{
    unsigned char *d = static_cast<unsigned char *>(dest);
    while (n--)
        *d++ = static_cast<unsigned char>(c);
    return dest;
}

int ZARVO_LIBC(memcmp)(const void *a, const void *b, size_t n)
{
    const unsigned char *p = static_cast<const unsigned char *>(a);
    const unsigned char *q = static_cast<const unsigned char *>(b);
    for (; n; --n, ++p, ++q)
        if (*p != *q)
            return *p - *q;
    return 0;
}

void *ZARVO_LIBC(memchr)(const void *s, int c, size_t n)
{
    const unsigned char *p = static_cast<const unsigned char *>(s);
    for (; n; --n, ++p)
        if (*p == static_cast<unsigned char>(c))
            return const_cast<unsigned char *>(p);
    return nullptr;
}

size_t ZARVO_LIBC(strlen)(const char *s)
{
    const char *p = s;
    while (*p)
        ++p;
    return static_cast<size_t>(p - s);
}

size_t ZARVO_LIBC(strnlen)(const char *s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n])
        ++n;
    return n;
}

int ZARVO_LIBC(strcmp)(const char *a, const char *b)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *q = reinterpret_cast<const unsigned char *>(b);
    while (*p && *p == *q)
        ++p, ++q;
    return *p - *q;
}

int ZARVO_LIBC(strncmp)(const char *a, const char *b, size_t n)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *q = reinterpret_cast<const unsigned char *>(b);
    for (; n; --n, ++p, ++q) {
        if (*p != *q)
            return *p - *q;
        if (!*p)
            break;
    }
    return 0;
}

char *ZARVO_LIBC(strchr)(const char *s, int c)
{
    const char ch = static_cast<char>(c);
    for (;; ++s) {
        if (*s == ch)
            return const_cast<char *>(s);
        if (!*s)
            return nullptr;
    }
}

char *ZARVO_LIBC(strrchr)(const char *s, int c)
{
    const char ch = static_cast<char>(c);
    const char *last = nullptr;
    for (;; ++s) {
        if (*s == ch)
            last = s;
        if (!*s)
            return const_cast<char *>(last);
    }
}

char *ZARVO_LIBC(strstr)(const char *haystack, const char *needle)
{
    if (!*needle)
        return const_cast<char *>(haystack);
    for (; *haystack; ++haystack) {
        const char *h = haystack, *n = needle;
        while (*n && *h == *n)
            ++h, ++n;
        if (!*n)
            return const_cast<char *>(haystack);
    }
    return nullptr;
}

} // extern "C"
